/*
 * Builds a small byte-level BPE tokenizer description as JSON in memory. byte_char turns each byte
 * into a visible character; small_tokenizer gives those characters ids 0 to 255, then numbers the
 * merged tokens from 256. The same byte_char spelling must be used in the vocabulary and the
 * merges, or a merge would name a token that does not exist.
 */
#include "support/small_tokenizer.hpp"

#include <vector>

namespace kavrin::testing {

using Json = nlohmann::ordered_json;

// Printable bytes keep their own code; the others are numbered from 256 in byte order, so the loop
// has to count them from zero. Space comes after 32 such bytes, so it becomes 256 + 32 = 288,
// written as the bytes C4 A0.
std::string byte_char(int b) {
  int n = 0;
  char32_t cp = 0;
  for (int x = 0; x < 256; ++x) {
    bool printable = (x >= 33 && x <= 126) || (x >= 161 && x <= 172) || (x >= 174 && x <= 255);
    char32_t c = printable ? static_cast<char32_t>(x) : static_cast<char32_t>(256 + n++);
    if (x == b) cp = c;
  }
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else {
    // The highest code is 256 + 67 = 323, below 0x800, so two UTF-8 bytes are enough.
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

Json small_tokenizer(bool merges_as_strings) {
  Json vocab = Json::object();
  for (int b = 0; b < 256; ++b) vocab[byte_char(b)] = b;
  const std::string sp = byte_char(' ');
  // The order is the merge priority, and later pairs build on earlier results: "e" with "ll" needs
  // "l" with "l" first.
  std::vector<std::pair<std::string, std::string>> merges = {
      {"h", "e"}, {sp, "t"}, {sp + "t", "he"}, {"S", "E"}, {"SE", "L"}, {"l", "l"}, {"e", "ll"}};
  Json merge_list = Json::array();
  int next = 256;
  for (auto& [a, b] : merges) {
    // "he" gets 256 and "ell" gets 262, well below the added tokens at 300.
    if (!vocab.contains(a + b)) vocab[a + b] = next++;
    // Joining with a plain space is unambiguous, since byte_char never leaves a space inside a
    // token.
    if (merges_as_strings) merge_list.push_back(a + " " + b);
    else merge_list.push_back(Json::array({a, b}));
  }
  auto added = [](int id, const std::string& content, bool special, bool lstrip = false, bool rstrip = false,
                  bool single_word = false) {
    return Json{{"id", id}, {"content", content}, {"single_word", single_word}, {"lstrip", lstrip},
                {"rstrip", rstrip}, {"normalized", false}, {"special", special}};
  };
  Json j;
  j["version"] = "1.0";
  j["added_tokens"] = Json::array({added(300, "<|endoftext|>", true), added(301, "<|im_start|>", true),
                                   added(302, "<|im_end|>", true), added(303, "<L>", true, true),
                                   added(304, "<R>", true, false, true), added(305, "<W>", false, false, false, true)});
  j["normalizer"] = {{"type", "NFC"}};
  j["pre_tokenizer"] = {
      {"type", "Sequence"},
      {"pretokenizers",
       Json::array({Json{{"type", "Split"}, {"pattern", {{"Regex", R"( ?\p{L}+| ?\p{N}|\s+(?!\S)|\s+| ?[^\s\p{L}\p{N}]+)"}}},
                         {"behavior", "Isolated"}, {"invert", false}},
                    Json{{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}})}};
  j["post_processor"] = {{"type", "ByteLevel"}};
  j["decoder"] = {{"type", "ByteLevel"}};
  j["model"] = {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"fuse_unk", false},
                {"byte_fallback", false}, {"vocab", vocab}, {"merges", merge_list}};
  return j;
}

}  // namespace kavrin::testing
