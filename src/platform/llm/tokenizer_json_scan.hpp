#pragma once
// The BPE vocabulary and merges of a tokenizer.json read straight from its
// text. They are nearly all of the file (some 150 000 entries each), and a JSON
// tree, or even the events of a general parser, costs several times what the
// entries themselves do.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrin::llm {

// The texts are views into the file where they stand there as they are, and
// into `owned` where escapes had to be decoded (or a parser handed them over):
// no string is made for most of the 450 000 texts.
struct TokenizerBigParts {
  std::vector<std::pair<std::string_view, uint32_t>> vocab;  // in the file's order
  std::vector<std::pair<std::string_view, std::string_view>> merges;
  std::deque<std::string> owned;  // never moves its strings
  // The file with model.vocab replaced by {} and model.merges by [], for a JSON parser.
  std::string rest;

  std::string_view keep(std::string text) { return owned.emplace_back(std::move(text)); }
};

// Nothing when the file is not of the plain shape this reads (a JSON object
// whose "model" object has one "vocab" object of tokens and whole-number ids
// and one "merges" list of "a b" texts or ["a", "b"] pairs, in valid UTF-8):
// the caller then parses the whole file, which also words what is wrong. The
// views point into `text`, which must outlive them.
std::optional<TokenizerBigParts> scan_tokenizer_json(std::string_view text);

}  // namespace kavrin::llm
