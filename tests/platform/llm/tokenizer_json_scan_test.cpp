/*
 * Compares a scanner that pulls the vocabulary and merges out of a tokenizer JSON text with
 * nlohmann's parser on the same text. A table gives texts and whether the scanner is to take them.
 * For those it takes, the rest it leaves must be valid JSON exactly when the whole text is; where
 * both are, the tokens, merges and remaining document are compared in turn.
 */
#include "platform/llm/tokenizer_json_scan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kavrin::llm {
namespace {

using Json = nlohmann::ordered_json;

// Where the scanner reads a file, it reads what a JSON parser reads: the same
// tokens, ids and merges in the same order, and a rest that parses to the
// file without them (or fails where the file fails). Where it declines, the
// loader parses the whole file as before.
TEST(TokenizerJsonScan, ReadsWhatAParserReadsOrDeclines) {
  // Ends the model object, so a case adds just the outer brace. It holds both spellings of a
  // merge, one string with a space and an array of two.
  const std::string model_tail = R"("merges": ["a b", ["ab", "c"]]})";
  struct Case {
    const char* what;
    std::string text;
    bool scanned;
  };
  // Several declined texts are valid JSON, such as the ids 1.0 and 1e2 or a merge of three: the
  // scanner leaves them to the parser and reports no fault. Ids reach the end of uint32_t, so
  // 4294967295 is taken and 4294967296 declined. The text malformed outside the two parts is still
  // taken, because its fault stays in the rest.
  const std::vector<Case> cases = {
      {"plain", R"({"version": "1.0", "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, )" + model_tail + "}",
       true},
      {"escapes and characters",
       R"({"model": {"vocab": {"\u0120x": 0, "\"q\\": 1, "\ud83d\ude00": 2, "\/\b\f\n\r\t": 3, "é中": 4, "\u0000": 5}, )" +
           model_tail + "}",
       true},
      {"merges first, spaces everywhere",
       " \n{ \"model\" :\t{ \"merges\" : [ \"a b\" , [ \"a\" , \"b\" ] ] ,\r\n \"vocab\" : { \"a\" : 0 , \"b\" : 4294967295 } } } \n",
       true},
      {"brackets inside other values",
       R"({"x": "}{][\"", "added_tokens": [{"content": "{[", "id": 9}], "model": {"dropout": null, "vocab": {}, "merges": []},
           "decoder": {"type": "Sequence", "decoders": [{"a": [1, 2.5e3, {"b": true}]}]}})",
       true},
      {"malformed outside the two", R"({"added_tokens": [1,, 2], "model": {"vocab": {"a": 0}, "merges": []}})", true},
      {"not an object", R"([{"model": {"vocab": {}, "merges": []}}])", false},
      {"no merges", R"({"model": {"vocab": {"a": 0}}})", false},
      {"two vocabularies", R"({"model": {"vocab": {"a": 0}, "vocab": {"b": 1}, "merges": []}})", false},
      {"two models", R"({"model": {"vocab": {}, "merges": []}, "model": {"vocab": {}, "merges": []}})", false},
      {"text after the object", R"({"model": {"vocab": {}, "merges": []}}})", false},
      {"fraction id", R"({"model": {"vocab": {"a": 1.0}, "merges": []}})", false},
      {"exponent id", R"({"model": {"vocab": {"a": 1e2}, "merges": []}})", false},
      {"negative id", R"({"model": {"vocab": {"a": -1}, "merges": []}})", false},
      {"leading zero", R"({"model": {"vocab": {"a": 01}, "merges": []}})", false},
      {"id past 32 bits", R"({"model": {"vocab": {"a": 4294967296}, "merges": []}})", false},
      {"text id", R"({"model": {"vocab": {"a": "1"}, "merges": []}})", false},
      {"lone surrogate", R"({"model": {"vocab": {"\ud800": 0}, "merges": []}})", false},
      {"low surrogate first", R"({"model": {"vocab": {"\udc00\ud800": 0}, "merges": []}})", false},
      {"invalid UTF-8", "{\"model\": {\"vocab\": {\"\xff\": 0}, \"merges\": []}}", false},
      {"overlong UTF-8", "{\"model\": {\"vocab\": {\"\xc0\xaf\": 0}, \"merges\": []}}", false},
      {"encoded surrogate", "{\"model\": {\"vocab\": {\"\xed\xa0\x80\": 0}, \"merges\": []}}", false},
      {"control character", "{\"model\": {\"vocab\": {\"a\tb\": 0}, \"merges\": []}}", false},
      {"bad escape", R"({"model": {"vocab": {"\x41": 0}, "merges": []}})", false},
      {"merge of three", R"({"model": {"vocab": {}, "merges": ["a b c"]}})", false},
      {"merge without a space", R"({"model": {"vocab": {}, "merges": ["ab"]}})", false},
      {"merge triple", R"({"model": {"vocab": {}, "merges": [["a", "b", "c"]]}})", false},
      {"merge number", R"({"model": {"vocab": {}, "merges": [7]}})", false},
      {"cut short", R"({"model": {"vocab": {"a": 0}, "merges": ["a b")", false},
  };
  for (const Case& c : cases) {
    const auto scanned = scan_tokenizer_json(c.text);
    ASSERT_EQ(scanned.has_value(), c.scanned) << c.what;
    if (!scanned) continue;
    const bool whole_parses = Json::accept(c.text);
    // The rest must not hide a fault of the file nor bring in one of its own.
    ASSERT_EQ(Json::accept(scanned->rest), whole_parses) << c.what << ": " << scanned->rest;
    if (!whole_parses) continue;
    // An ordered_json object keeps its keys in file order, so the loop below yields the tokens in
    // the order in which the scanner must give them.
    Json whole = Json::parse(c.text);
    std::vector<std::pair<std::string, uint32_t>> vocab;
    for (const auto& [token, id] : whole["model"]["vocab"].items()) vocab.emplace_back(token, id.get<uint32_t>());
    // Copied into pairs of std::string, so both sides compare as one type.
    const std::vector<std::pair<std::string, uint32_t>> scanned_vocab(scanned->vocab.begin(), scanned->vocab.end());
    EXPECT_EQ(scanned_vocab, vocab) << c.what;
    std::vector<std::pair<std::string, std::string>> merges;
    for (const Json& m : whole["model"]["merges"]) {
      if (m.is_array()) {
        merges.emplace_back(m[0].get<std::string>(), m[1].get<std::string>());
      } else {
        const std::string line = m.get<std::string>();
        // Splits at the first space: "a b" gives "a" and "b".
        merges.emplace_back(line.substr(0, line.find(' ')), line.substr(line.find(' ') + 1));
      }
    }
    const std::vector<std::pair<std::string, std::string>> scanned_merges(scanned->merges.begin(), scanned->merges.end());
    EXPECT_EQ(scanned_merges, merges) << c.what;
    // The scanner leaves an empty object and an empty array where it took the two parts out, so
    // the parsed file is emptied in the same way before the comparison.
    whole["model"]["vocab"] = Json::object();
    whole["model"]["merges"] = Json::array();
    EXPECT_EQ(Json::parse(scanned->rest), whole) << c.what;
  }
}

}  // namespace
}  // namespace kavrin::llm
