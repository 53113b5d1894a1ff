// Tokenizer loading: BpeTokenizer::load_file on a tokenizer.json (the given
// path, or a synthetic one the size of the Qwen2 vocabulary: 151 643 tokens and
// as many merges), against the peer: parsing the same text into a JSON tree
// with nlohmann::json, which is what reading the file as plain JSON costs.
//   bench_llm_tokenizer [tokenizer.json]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/llm/bpe_tokenizer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Builds or takes one tokenizer file, reads its text into memory, then times the loader and the
// JSON parser alternately over three rounds and keeps each side's fastest. The loader is handed
// the path while the parser gets the text already read, so only the peer's time leaves out file
// access. A generated file is removed after the last round.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Only the one- and two-byte forms are written, so the code point must stay below 0x800; the
// largest passed here is 323. U+0120 becomes 0xC4 0xA0.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// A byte-level BPE file of the Qwen2 size: the 256 byte characters, then
// tokens merged from random pairs, with the Qwen2 pre-tokenizer and specials.
std::string synthetic_tokenizer() {
  std::vector<std::string> base;
  int next = 0;
  for (int b = 0; b < 256; ++b) {
    // The 68 bytes outside these ranges are renumbered from 256 upward in byte order, so no two
    // bytes share a character and none maps to a raw space. Byte 32 is the 33rd of them and
    // becomes U+0120.
    bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    base.push_back(utf8(printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + next++)));
  }
  std::vector<std::string> tokens = base;
  std::unordered_set<std::string> seen(tokens.begin(), tokens.end());
  nlohmann::ordered_json merges = nlohmann::ordered_json::array();
  // The fixed seed gives the same vocabulary on each run.
  std::mt19937 rng(1);
  while (tokens.size() < 151643) {
    // Half of the left parts are single characters, the rest come from the older half of the list:
    // at 1000 tokens, from the first 500.
    const std::string& a = rng() % 2 ? base[rng() % base.size()] : tokens[rng() % std::max<size_t>(256, tokens.size() / 2)];
    const std::string& b = rng() % 10 < 7 ? base[rng() % base.size()] : tokens[rng() % tokens.size()];
    std::string merged = a + b;
    // The limit counts UTF-8 bytes, not characters, and is tested first so that an overlong string
    // never enters the set. A repeated string would otherwise collapse two ids into one vocabulary
    // key.
    if (merged.size() > 24 || !seen.insert(merged).second) continue;
    // Must come before the push_back, which may reallocate the vector that a and b refer into.
    merges.push_back(a + " " + b);
    tokens.push_back(std::move(merged));
  }
  nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
  // The id is the position in the list, so the first merge produces id 256, the next 257.
  for (size_t i = 0; i < tokens.size(); ++i) vocab[tokens[i]] = i;
  nlohmann::ordered_json added = nlohmann::ordered_json::array();
  const char* specials[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>"};
  for (int i = 0; i < 3; ++i)
    added.push_back({{"id", 151643 + i}, {"content", specials[i]}, {"single_word", false}, {"lstrip", false},
                     {"rstrip", false}, {"normalized", false}, {"special", true}});
  nlohmann::ordered_json byte_level = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}};
  nlohmann::ordered_json j = {
      {"version", "1.0"},
      {"added_tokens", added},
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"},
           {"pattern", {{"Regex", "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"}}},
           {"behavior", "Isolated"},
           {"invert", false}},
          byte_level}}}},
      {"post_processor", byte_level},
      {"decoder", byte_level},
      {"model", {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"fuse_unk", false},
                 {"byte_fallback", false}, {"vocab", vocab}, {"merges", merges}}}};
  return j.dump(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  bool temporary = false;
  if (argc > 1) {
    path = argv[1];
  } else {
    path = (std::filesystem::temp_directory_path() / ("kavrin-bench-tokenizer-" + std::to_string(getpid()) + ".json")).string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(path) << synthetic_tokenizer();
    temporary = true;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  std::printf("%s: %.1f MB%s\n", path.c_str(), static_cast<double>(text.size()) / 1e6, temporary ? " (synthetic, Qwen2 size)" : "");

  double best_load = 1e9, best_peer = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    auto tokenizer = kavrin::llm::BpeTokenizer::load_file(path);
    best_load = std::min(best_load, seconds_since(start));
    if (!tokenizer.ok()) return std::fprintf(stderr, "%s\n", tokenizer.error().c_str()), 1;
    start = Clock::now();
    auto tree = nlohmann::json::parse(text);
    best_peer = std::min(best_peer, seconds_since(start));
    // The tree and the tokenizer are destroyed at the end of the round, outside both timings.
    if (!tree.is_object()) return 1;
  }
  if (temporary) std::filesystem::remove(path);
  std::printf("%-36s %8.3f s\n", "BpeTokenizer::load_file", best_load);
  std::printf("%-36s %8.3f s\n", "peer: nlohmann::json::parse (tree)", best_peer);
  std::printf("ratio load / peer: %.2f (best of 3)\n", best_load / best_peer);
  return 0;
}
