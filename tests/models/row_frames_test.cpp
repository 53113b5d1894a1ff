// Row frames, the page's compact form of a result set: each row's cells are
// the members its JSON object would have, whatever form the rows are held in.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "models/row_frames.hpp"
#include "support/row_frames_reader.hpp"

namespace kavrin {
namespace {

using Cells = std::vector<std::optional<std::string>>;

std::string frames_of(const QueryResult& r, size_t piece_bytes = 1 << 16) {
  std::string out;
  RowFrameWriter writer([&](std::string_view piece) { return out.append(piece), true; }, piece_bytes);
  write_row_frames(writer, r);
  return out;
}

QueryResult result_of(std::vector<std::string> columns) {
  QueryResult r;
  r.column_types.assign(columns.size(), "TEXT");
  r.columns = std::move(columns);
  return r;
}

TEST(RowFrames, ARepeatedNameHasItsLastValueInItsFirstColumn) {
  QueryResult r = result_of({"id", "v", "id"});
  r.rows.set_width(3);
  r.rows.add_row({int64_t{1}, std::string("a"), uint64_t{18446744073709551615u}});
  r.rows.add_row({int64_t{2}, Cell{}, RawJson{"{\"n\":123456789012345678901234567890}"}});
  const auto frames = testing::read_row_frames(frames_of(r));
  EXPECT_EQ(frames.rows, (std::vector<Cells>{{"18446744073709551615", "\"a\"", std::nullopt},
                                             {"{\"n\":123456789012345678901234567890}", "null", std::nullopt}}));
  EXPECT_EQ(frames.head["columns"], Json::parse(R"(["id","v","id"])"));
}

TEST(RowFrames, StringsAndIntegersTravelInTheirOwnFormsAndReadAsTheirJsonMembers) {
  // Quotes, escapes, control characters, characters beyond ASCII, JSON-like
  // and empty texts, bytes that are not UTF-8, and integers at the ends of
  // their range and of a varint's bytes: each cell is the value the JSON
  // form's member has, the empty text a member, not a missing one. Texts of
  // digits and the signs of numbers and times, of odd and even lengths, go two
  // symbols to a byte; one symbol alone, a text with any other, or one of
  // over a million symbols, as text.
  const std::string long_digits((size_t{1} << 20) + 1, '7');
  const std::vector<std::string> texts = {"a \"q\" back\\slash", "tab\t line\n \x01 \x1f", "ünï 🙂 </td>", "null", "{\"k\":1}", "",
                                          "2024-05-01 10:20:30.123", "2024-05-01T10:20:30+00:00", "-0.25", "0012", "7",
                                          "12:30 x", "1e5", " 42 ", long_digits};
  const std::vector<int64_t> integers = {0, -1, 63, -64, 64, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  QueryResult r = result_of({"t", "bad", "n"});
  r.rows.set_width(3);
  const size_t count = std::max(texts.size(), integers.size());
  for (size_t i = 0; i < count; ++i) {
    r.rows.push_text(texts[i % texts.size()]);
    r.rows.push_not_utf8("\xff\xfe");
    r.rows.push_int(integers[i % integers.size()]);
  }
  const std::string bytes = frames_of(r);
  EXPECT_NE(bytes.find(texts[0]), std::string::npos) << "a text goes unescaped";
  EXPECT_EQ(bytes.find("2024-05-01 10:20"), std::string::npos) << "a timestamp goes two symbols to a byte";
  EXPECT_NE(bytes.find("12:30 x"), std::string::npos);
  EXPECT_NE(bytes.find(long_digits), std::string::npos);
  std::vector<Cells> want;
  for (size_t i = 0; i < count; ++i) {
    JsonWriter text(JsonWriter::Style::Compact);
    text.string(texts[i % texts.size()]);
    JsonWriter bad(JsonWriter::Style::Compact);
    bad.string(kNotUtf8Shown);
    want.push_back({text.str(), bad.str(), std::to_string(integers[i % integers.size()])});
  }
  EXPECT_EQ(testing::read_row_frames(bytes).rows, want);
}

TEST(RowFrames, RowsHeldAsObjectsGiveTheirMembers) {
  // Documents as their texts: keys missing, extra, escaped or repeated (the
  // last one counts), values with brackets and quotes inside, digits kept.
  QueryResult docs = result_of({"_id", "a\"b", "n", "doc"});
  docs.rows.set_text_rows({
      R"({"_id":1,"a\"b":"x}y","n":123456789012345678901234567890,"doc":{"s":"]\"}","t":[1,{"u":2}]},"extra":3})",
      R"({ "n" : 1 , "n" : 2 , "_id" : "k" })",
      R"({})",
  });
  EXPECT_EQ(testing::read_row_frames(frames_of(docs)).rows,
            (std::vector<Cells>{
                {"1", "\"x}y\"", "123456789012345678901234567890", R"({"s":"]\"}","t":[1,{"u":2}]})"},
                {"\"k\"", std::nullopt, "2", std::nullopt},
                {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
            }));

  // Rows read from JSON (a result handed back by the page).
  QueryResult values = result_of({"id", "v"});
  values.rows.set_json_rows({Json::parse(R"({"v":[1,"2"],"id":-9223372036854775808})"), Json::parse(R"({"v":null})")});
  EXPECT_EQ(testing::read_row_frames(frames_of(values)).rows,
            (std::vector<Cells>{{"-9223372036854775808", "[1,\"2\"]"}, {std::nullopt, "null"}}));
}

TEST(RowFrames, FramesAreCutAtTheirSizeAndStopWithTheirReader) {
  QueryResult r = result_of({"id", "text"});
  r.rows.set_width(2);
  for (int64_t i = 0; i < 5000; ++i) r.rows.add_row({i, std::string(static_cast<size_t>(i % 300), 'x')});
  r.primary_keys = {"id"};
  r.table_name = "t";
  const auto frames = testing::read_row_frames(frames_of(r, 4096));
  ASSERT_EQ(frames.rows.size(), 5000u);
  EXPECT_GT(frames.row_frames, 100u);
  EXPECT_EQ(frames.rows[4999][1], "\"" + std::string(4999 % 300, 'x') + "\"");
  EXPECT_EQ(*frames.tail, Json::parse(R"({"affectedRows":0,"executionTimeMs":0,"primaryKeys":["id"],"tableName":"t"})"));

  size_t calls = 0;
  RowFrameWriter writer([&](std::string_view) { return ++calls < 3; }, 4096);
  write_row_frames(writer, r);
  EXPECT_EQ(calls, 3u) << "nothing is written once the reader has gone";
  EXPECT_TRUE(writer.stopped());

  // A result of no columns counts its rows.
  QueryResult bare = result_of({});
  bare.rows.end_row();
  bare.rows.end_row();
  EXPECT_EQ(testing::read_row_frames(frames_of(bare)).rows.size(), 2u);
}

}  // namespace
}  // namespace kavrin
