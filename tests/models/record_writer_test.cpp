// The one JSON form of each record: key order, null for absent values, the
// compact and pretty renderings, and round trips.
#include <gtest/gtest.h>

#include "models/design_records.hpp"
#include "models/records.hpp"
#include "models/workspace_records.hpp"

using namespace kavrin;

// An empty object is valid input because each key may be absent, and an absent value is written as
// null instead of being left out. That fixes the line count: 19 members plus the two brace lines
// make 21.
TEST(RecordWriter, EmptySettingsPrettyIsTwentyOneLines) {
  auto s = from_json_text<AppSettings>("{}");
  ASSERT_TRUE(s.ok());
  std::string pretty = to_json_pretty(*s);
  EXPECT_EQ(pretty,
            "{\n"
            "  \"appDataPath\": null,\n  \"schemaCacheTtl\": null,\n  \"aiMode\": null,\n  \"ollamaUrl\": null,\n"
            "  \"ollamaModel\": null,\n  \"cloudProvider\": null,\n  \"cloudApiKey\": null,\n"
            "  \"cloudModel\": null,\n  \"cloudBaseUrl\": null,\n  \"aiExcludePatterns\": null,\n"
            "  \"oracleLibDir\": null,\n  \"historyMaxTotal\": null,\n  \"historyMaxPerConnection\": null,\n"
            "  \"historyMaxLifetimeDays\": null,\n  \"historyMaxLifetimeHours\": null,\n"
            "  \"historyMaxLifetimeMinutes\": null,\n  \"enableHistoryRetentionTotal\": null,\n"
            "  \"enableHistoryRetentionPerConnection\": null,\n  \"enableHistoryRetentionLifetime\": null\n"
            "}");
}

// Each level indents by two more spaces, and an empty array or object stays on one line as [] or
// {} at any depth. The metadata is nested as JSON and indented with its surroundings, not written
// as a quoted string.
TEST(RecordWriter, PrettyNestingAndEmptyContainers) {
  SessionState s;
  s.tabs.push_back(TabState{"t1", "Q", "sql_query", "c", "select 1", std::nullopt, Json::parse(R"({"a":[],"b":{}})"),
                            std::nullopt});
  EXPECT_EQ(to_json_pretty(s),
            "{\n  \"tabs\": [\n    {\n      \"id\": \"t1\",\n      \"title\": \"Q\",\n"
            "      \"tabType\": \"sql_query\",\n      \"connectionId\": \"c\",\n      \"content\": \"select 1\",\n"
            "      \"filePath\": null,\n      \"metadata\": {\n        \"a\": [],\n        \"b\": {}\n      },\n"
            "      \"cursorPosition\": null\n    }\n  ],\n  \"activeTabId\": null\n}");
  EXPECT_EQ(to_json_pretty(SessionState{}), "{\n  \"tabs\": [],\n  \"activeTabId\": null\n}");
}

TEST(RecordWriter, CompactFormsInFieldOrder) {
  EXPECT_EQ(to_json_compact(QueryResult{}),
            R"({"columns":[],"columnTypes":[],"rows":[],"affectedRows":0,"executionTimeMs":0,"primaryKeys":[],"tableName":null})");
  // Lists that hold nothing are written as [], not null; null is kept for optional values that
  // were not set.
  EXPECT_EQ(to_json_compact(TableIndexInfo{}), R"({"indexes":[],"foreignKeys":[]})");
  EXPECT_EQ(to_json_compact(ScriptInfo{"a.sql", "/p/a.sql", std::nullopt, std::nullopt, "c", "m"}),
            R"({"name":"a.sql","path":"/p/a.sql","database":null,"schema":null,"createdAt":"c","modifiedAt":"m"})");
  EXPECT_EQ(to_json_compact(FilePreview{}), R"({"columns":[],"rows":[],"sheets":null})");
  // An optional list has two empty states the reader can tell apart: unset gives null, as in the
  // line above, while set but empty gives [].
  FilePreview with_sheets;
  with_sheets.sheets = std::vector<std::string>{};
  EXPECT_EQ(to_json_compact(with_sheets), R"({"columns":[],"rows":[],"sheets":[]})");
  // The time of 5000000000 is larger than 32 bits can hold (4294967295), so narrowing the field
  // anywhere on the way to the text would show here.
  EXPECT_EQ(to_json_compact(AiSqlResult{"select 1", 1, 2, 5'000'000'000ULL, "m", 3}),
            R"({"sql":"select 1","tokensIn":1,"tokensOut":2,"timeMs":5000000000,"model":"m","tableCount":3})");
  EXPECT_EQ(to_json_compact(ImportProgress{10, 10, 9, 1, true, "Finished", {"a"}}),
            R"({"total":10,"current":10,"successCount":9,"errorCount":1,"isFinished":true,"message":"Finished","logs":["a"]})");
  EXPECT_EQ(to_json_compact(ConnectResult{"Local"}), R"({"serverVersion":"Local"})");
  // A single quote passes through unescaped, since JSON strings escape only double quotes,
  // backslashes and control characters.
  EXPECT_EQ(to_json_compact(RowEditResult{1, "UPDATE t SET a = 'x'"}),
            R"({"affectedRows":1,"query":"UPDATE t SET a = 'x'"})");
}

TEST(RecordWriter, RowsKeepColumnOrderAndCollapseRepeatedNames) {
  QueryResult r;
  r.columns = {"id", "name", "id", "doc"};
  r.column_types = {"INT", "TEXT", "INT", "JSON"};
  // The width counts cells, not distinct names, so the repeated "id" still takes its own place in
  // each row.
  r.rows.set_width(4);
  // "id" stands at columns 0 and 2. The object has the key once, at its first position but with
  // its last value, so this row gives 2 and not 1. The RawJson cell goes in as JSON, without
  // quotes around it.
  r.rows.add_row({int64_t{1}, std::string("a\"b"), int64_t{2}, RawJson{R"({"k":[1,2]})"}});
  // The null in the first cell never shows, because the later "id" replaces it. That value is the
  // largest uint64_t, beyond int64_t, and must keep every digit. The byte \xFF is not UTF-8 and
  // comes out as U+FFFD, which keeps the output valid.
  r.rows.add_row({std::monostate{}, std::string("\xFF"), uint64_t{18446744073709551615ULL}, 1.5});
  EXPECT_EQ(to_json_compact(r.rows.size()), "2");
  std::string out = to_json_compact(r);
  EXPECT_NE(out.find(R"("rows":[{"id":2,"name":"a\"b","doc":{"k":[1,2]}},{"id":18446744073709551615,"name":"�","doc":1.5}])"),
            std::string::npos)
      << out;
  // A single row taken as a Json value must follow the same rule for repeated names as the writer.
  // The columns are passed in because the rows hold cells without their names.
  EXPECT_EQ(r.rows.row_json(0, r.columns).dump(), R"({"id":2,"name":"a\"b","doc":{"k":[1,2]}})");
}

TEST(RecordWriter, ResultsRoundTripThroughTheirReader) {
  QueryResult r;
  r.columns = {"a"};
  r.column_types = {"INT"};
  r.rows.set_width(1);
  r.rows.add_row({int64_t{-5}});
  r.affected_rows = 3;
  r.execution_time_ms.value = 42;
  r.primary_keys = {"a"};
  r.table_name = "t";
  auto back = from_json_text<QueryResult>(to_json_compact(r));
  ASSERT_TRUE(back.ok()) << back.error();
  // The texts are compared, not the records, because the two hold their rows differently: cells on
  // the way out, JSON objects once read back.
  EXPECT_EQ(to_json_compact(*back), to_json_compact(r));
  EXPECT_TRUE(back->rows.holds_json());

  // The name has a character beyond ASCII and the password both kinds of quote, so escaping has to
  // survive the pretty form and the reader.
  ConnectionConfig c{"id", "n\u00e9", DbType::SQLServer, "h", 1433, "sa", "p'w\"d", "db", "require", "16",
                     "g", "prod"};
  auto back_c = from_json_text<ConnectionConfig>(to_json_pretty(c));
  ASSERT_TRUE(back_c.ok()) << back_c.error();
  EXPECT_EQ(to_json_compact(*back_c), to_json_compact(c));
  auto list = from_json_text<std::vector<ConnectionConfig>>(to_json_pretty(std::vector<ConnectionConfig>{c, c}));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
}

TEST(RecordWriter, FloatsAndNonFiniteValues) {
  // A whole number keeps its ".0", so 1.0 still reads as a float, and negative zero keeps its
  // sign. JSON has no NaN, so it becomes null, which leaves the array parseable.
  JsonWriter w;
  w.begin_array();
  w.floating(1.1);
  w.floating(1.0);
  w.floating(1e20);
  w.floating(std::numeric_limits<double>::quiet_NaN());
  w.floating(-0.0);
  w.end_array();
  EXPECT_EQ(w.str(), "[1.1,1.0,1e+20,null,-0.0]");
  auto parsed = parse_json(w.str());
  ASSERT_TRUE(parsed.ok());
}

// Equal counts are needed but not enough: 10 and 10 with "Importing..." is still running, as is 0
// and 0 with "Starting import...". With a closing message, 0 and 0 does count as finished, so an
// import of no rows can end.
TEST(RecordWriter, ImportFinishRule) {
  EXPECT_TRUE(import_is_finished(0, 0, "Finished"));
  EXPECT_FALSE(import_is_finished(10, 10, "Importing..."));
  EXPECT_TRUE(import_is_finished(10, 10, "Done"));
  EXPECT_FALSE(import_is_finished(0, 0, "Starting import..."));
  EXPECT_FALSE(import_is_finished(10, 9, "Done"));
}
