#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "commands/reply.hpp"
#include "models/records.hpp"

namespace kavrin {
namespace {

// Every kind of cell, with texts that need escaping, a length past one varint
// byte, a text longer than an arena block, and non-finite doubles.
QueryResult mixed_result(size_t rows) {
  QueryResult r;
  r.columns = {"n", "u", "flag", "real", "text", "doc", "none"};
  r.column_types.assign(r.columns.size(), "TEXT");
  r.rows.set_width(r.columns.size());
  const std::string long_text(size_t{3} << 20, 'x');
  for (size_t i = 0; i < rows; ++i) {
    r.rows.push_int(-static_cast<int64_t>(i) - 1);
    r.rows.push_uint(std::numeric_limits<uint64_t>::max() - i);
    r.rows.push_bool(i % 2 == 0);
    r.rows.push_double(i % 3 == 0 ? std::nan("") : i % 3 == 1 ? 0.1 * static_cast<double>(i) : 1e300 * 1e10);
    if (i == 250) {
      r.rows.push_text(long_text);
    } else {
      r.rows.push_text(std::string(i % 200, 'a') + "\"quote\"\n\xC3\xA9\xFF");
    }
    r.rows.push_json(i % 2 ? R"({"a":[1,2]})" : "null");
    r.rows.push_null();
  }
  return r;
}

TEST(PackedRows, CellsReadBackAsPushed) {
  QueryResult r = mixed_result(260);
  ASSERT_EQ(r.rows.size(), 260u);
  EXPECT_EQ(r.rows.cell(3, 0), Cell(int64_t{-4}));
  EXPECT_EQ(r.rows.cell(3, 1), Cell(std::numeric_limits<uint64_t>::max() - 3));
  EXPECT_EQ(r.rows.cell(3, 2), Cell(false));
  EXPECT_EQ(r.rows.cell(4, 3), Cell(0.4));
  EXPECT_EQ(r.rows.cell(10, 4), Cell(std::string(10, 'a') + "\"quote\"\n\xC3\xA9\xFF"));
  EXPECT_EQ(r.rows.at(250, 4).text.size(), size_t{3} << 20);
  EXPECT_EQ(r.rows.cell(5, 5), Cell(RawJson{R"({"a":[1,2]})"}));
  EXPECT_TRUE(r.rows.at(5, 6).is_null());
  // A copy holds the same rows.
  QueryResult copy = r;
  EXPECT_EQ(copy.rows, r.rows);
}

// The packed rows write the same JSON as the same cells given one by one as values.
TEST(PackedRows, WriteTheSameTextAsCellValues) {
  QueryResult packed = mixed_result(300);
  QueryResult given;
  given.columns = packed.columns;
  given.column_types = packed.column_types;
  std::vector<Json> rows;
  for (size_t r = 0; r < packed.rows.size(); ++r) rows.push_back(packed.rows.row_json(r, packed.columns));
  given.rows.set_json_rows(std::move(rows));
  // Invalid UTF-8 becomes U+FFFD in both; NaN and infinities are null.
  EXPECT_EQ(to_json_compact(packed), to_json_compact(given));
}

// A streamed text, in pieces of any size, is the whole text; a reader that
// goes away stops the writing.
TEST(PackedRows, StreamedReplyIsTheWholeText) {
  auto result = std::make_shared<const QueryResult>(mixed_result(300));
  const std::string whole = to_json_compact(*result);
  for (size_t piece : {size_t{1}, size_t{777}, size_t{1} << 20}) {
    auto reply = commands::Reply::deferred(result);
    ASSERT_TRUE(reply.is_deferred());
    std::string streamed;
    size_t pieces = 0;
    reply.stream_answer(
        [&](std::string_view p) {
          streamed.append(p);
          ++pieces;
          return true;
        },
        piece);
    EXPECT_EQ(streamed, "{\"ok\":" + whole + "}") << piece;
    EXPECT_GT(pieces, piece == 1 ? 300u : 0u);
  }
  auto reply = commands::Reply::deferred(result);
  size_t handed = 0;
  reply.stream_answer(
      [&](std::string_view p) {
        handed += p.size();
        return false;
      },
      4096);
  EXPECT_LT(handed, whole.size() / 4);
  // Asked for whole, a deferred reply is written once.
  EXPECT_EQ(reply.value(), whole);
  EXPECT_FALSE(reply.is_deferred());
}

// Rows emptied for the next piece hold exactly the rows pushed after, as
// fresh rows would, whatever they held before: longer texts, a text longer
// than a block, more rows, another width, rows held as JSON.
TEST(PackedRows, ClearedRowsHoldOnlyTheRowsPushedAfter) {
  const std::vector<std::string> columns = {"a", "b", "c"};
  auto long_rows = [](Rows& r) {
    r.set_width(3);
    for (int i = 0; i < 20000; ++i) {
      r.push_text(std::string(2000, static_cast<char>('a' + i % 26)));
      r.push_int(i);
      r.push_json(R"({"long":true})");
    }
  };
  auto huge_text = [](Rows& r) {
    r.set_width(3);
    r.push_text(std::string(size_t{3} << 20, 'h'));
    r.push_null();
    r.push_text("after");
  };
  auto json_rows = [](Rows& r) { r.set_json_rows({Json{{"a", "from json"}}, Json{{"a", 1}}}); };
  auto short_rows = [](Rows& r) {
    r.set_width(3);
    for (int i = 0; i < 300; ++i) {
      r.push_text(std::to_string(i));
      if (i % 2) r.push_null(); else r.push_text("");
      r.push_bool(i % 3 == 0);
    }
  };
  auto narrow_rows = [](Rows& r) {
    r.set_width(2);
    for (int i = 0; i < 20000; ++i) {
      r.push_text("n" + std::to_string(i));
      r.push_double(i / 8.0);
    }
  };
  const std::vector<std::pair<const char*, std::vector<void (*)(Rows&)>>> cases = {
      {"long, then short", {long_rows, short_rows}},
      {"a huge text, then short", {huge_text, short_rows}},
      {"short, then long, then short", {short_rows, long_rows, short_rows}},
      {"long, then narrower", {long_rows, narrow_rows}},
      {"json, then packed", {json_rows, short_rows}},
      {"long, then none", {long_rows, [](Rows& r) { r.set_width(3); }}},
  };
  for (const auto& [name, fills] : cases) {
    Rows reused;
    for (auto* fill : fills) {
      reused.clear();
      fill(reused);
    }
    Rows fresh;
    fills.back()(fresh);
    EXPECT_EQ(reused, fresh) << name;
    EXPECT_EQ(reused.size(), fresh.size()) << name;
    EXPECT_EQ(reused.held_bytes(), fresh.held_bytes()) << name;
    JsonWriter a(JsonWriter::Style::Compact), b(JsonWriter::Style::Compact);
    reused.write(a, columns);
    fresh.write(b, columns);
    EXPECT_EQ(a.str(), b.str()) << name;
  }
}

TEST(PackedRows, ResultsWithoutColumnsCountTheirRows) {
  QueryResult r;
  for (int i = 0; i < 3; ++i) r.rows.end_row();
  EXPECT_EQ(r.rows.size(), 3u);
  EXPECT_NE(to_json_compact(r).find(R"("rows":[{},{},{}])"), std::string::npos);
}

}  // namespace
}  // namespace kavrin
