// An import's texts into a real SQLite file, against what sqlite3's own
// .import of the same file stores: a file's text is text, except hex into a
// column declared for bytes and the words for the infinities into a column of
// REAL affinity.

#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/edit_values.hpp"
#include "db/sqlite/sqlite_fixture.hpp"
#include "db_manager/db_manager.hpp"
#include "support/db_cli.hpp"
#include "support/temp_dir.hpp"

namespace kavrin::db::sqlite {
namespace {

using testing::SqliteFileTest;

// Runs imports and exports through DbManager on the fixture's file and reads the results back with
// the sqlite3 client, so a check does not depend on the backend's own reading of cells. SetUp
// registers the file as connection "s", the id that the import and export configs name. The first
// test loads one CSV into two tables of the same definition, once through import() and once
// through the client, and compares them cell by cell. The second exports a table, imports the file
// again and compares with fixed output.
class SqliteImport : public SqliteFileTest {
 protected:
  void SetUp() override {
    SqliteFileTest::SetUp();
    // The base SetUp has to run first, because it fills path_.
    ASSERT_TRUE(manager_.connect(ConnectionConfig{"s", "S", DbType::SQLite, path_, 0, ""}).ok());
  }

  std::string cli(const std::string& sql) { return kavrin::testing::sqlite3_cli(path_, sql); }

  // Imports `file` into `table` through the import's own path; the last log line.
  std::string import(const std::string& file, const std::string& table, TextMap mappings, bool has_header) {
    // The id must be the one registered in SetUp.
    ImportConfig c;
    c.connection_id = "s";
    c.file_path = file;
    c.target_table = table;
    c.column_mappings = std::move(mappings);
    c.has_header = has_header;
    std::string last;
    // Each progress call overwrites `last`, so the value left is from the final call; an empty log
    // resets it to "". The final line carries the success and error counts that the tests compare.
    auto done = manager_.perform_import(c, [&](uint64_t, uint64_t, uint64_t, uint64_t, const std::string&,
                                               std::vector<std::string> log) { last = log.empty() ? "" : log.back(); });
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(done.ok()) << done.error();
    return last;
  }

  // Each row of a query's output split at its tabs.
  static std::vector<std::vector<std::string>> cells(const std::string& output) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> row;
      size_t at = 0;
      // For "a\tbc" the first pass finds the tab at 1, stores "a" and moves `at` to 2; the next
      // search fails and the rest, "bc", is stored after the loop. A line without tabs therefore
      // gives one cell.
      for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) {
        row.push_back(line.substr(at, tab - at));
      }
      row.push_back(line.substr(at));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  DbManager manager_;
};

TEST_F(SqliteImport, TextsAreStoredAsSqlitesOwnImportStoresThemButHexIntoBytesAndInfinityIntoFloats) {
  struct Column {
    const char* type;
    bool bytes;  // declared for bytes
    bool real;   // REAL affinity
  };
  // The empty type declares a column with no type at all. It shares BLOB's affinity in SQLite but
  // is not declared for bytes, so hex is expected to stay text there.
  const std::vector<Column> columns = {
      {"", false, false},          {"INTEGER", false, false},  {"INT8", false, false},
      {"REAL", false, true},       {"FLOAT", false, true},     {"DOUBLE PRECISION", false, true},
      {"FLOATING POINT", false, false},  // holds "INT": integer affinity
      {"NUMERIC", false, false},   {"DECIMAL(10,2)", false, false}, {"BOOLEAN", false, false},
      {"DATE", false, false},      {"TEXT", false, false},     {"VARCHAR(10)", false, false},
      {"BLOB", true, false},
  };
  // The hex probes vary the prefix's case, the digit count (none, or an odd one) and the digits
  // themselves; 1e999 is beyond the range of a double.
  const std::vector<std::string> texts = {"0x41",     "0X4a42", "0x",  "0x4", "0xzz", "Infinity", "-Infinity",
                                          "NaN",      "12",     "1.5", "1e999", "abc", "-0"};
  std::string definition, query;
  TextMap mappings;
  for (size_t i = 0; i < columns.size(); ++i) {
    definition += fmt::format("{}c{} {}", i ? ", " : "", i, columns[i].type);
    // Without a header row the mapping's keys are column positions: "0" goes to c0, "1" to c1.
    mappings[std::to_string(i)] = fmt::format("c{}", i);
    // A cell reads as storage class and literal, such as "integer 12" or "text '12'", so a value
    // stored under another class counts as a difference.
    query += fmt::format("{0}typeof(c{1}) || ' ' || quote(c{1})", i ? ", " : "", i);
  }
  std::string csv;
  for (const auto& text : texts) {
    // None of the texts holds a comma, quote or line break, so they can be joined without CSV
    // quoting.
    for (size_t i = 0; i < columns.size(); ++i) csv += (i ? "," : "") + text;
    csv += "\n";
  }
  const std::string file = (dir_ / "texts.csv").string();
  kavrin::testing::spit(file, csv);
  sql(fmt::format("CREATE TABLE ours ({0}); CREATE TABLE theirs ({0});", definition));

  EXPECT_EQ(import(file, "ours", mappings, false),
            fmt::format("Import finished. Success: {}, Errors: 0", texts.size()));
  // The table already exists, so the client takes the first line as data, as the import does with
  // has_header false.
  cli(".import --csv " + file + " theirs");

  const auto ours = cells(cli("SELECT " + query + " FROM ours ORDER BY rowid"));
  const auto theirs = cells(cli("SELECT " + query + " FROM theirs ORDER BY rowid"));
  // The loops below index both results by text and column, so a wrong row count has to stop the
  // test here.
  ASSERT_EQ(ours.size(), texts.size());
  ASSERT_EQ(theirs.size(), texts.size());
  for (size_t r = 0; r < texts.size(); ++r) {
    for (size_t c = 0; c < columns.size(); ++c) {
      std::string expected = theirs[r][c];
      if (columns[c].bytes && hex_literal_bytes(texts[r])) {
        // quote() prints upper-case digits: 0X4a42 is expected as blob X'4A42'.
        expected = "blob X'" + text::ascii_upper(texts[r].substr(2)) + "'";
      } else if (columns[c].real && (texts[r] == "Infinity" || texts[r] == "-Infinity")) {
        expected = texts[r] == "Infinity" ? "real Inf" : "real -Inf";
      }
      EXPECT_EQ(ours[r][c], expected) << "'" << texts[r] << "' into " << columns[c].type;
    }
  }
}

// Bytes leave as hex text, which comes back as the same bytes into a column
// declared for them; a text that only looks like hex stays text.
TEST_F(SqliteImport, BytesExportedToAFileComeBackAsTheSameBytes) {
  // Row 3's blob holds the characters of "0x41", the bytes 30 78 34 31. It has to come back as
  // those four bytes and not as the single byte 41.
  sql("CREATE TABLE src (id INTEGER, b BLOB, t TEXT);"
      "INSERT INTO src VALUES (1, X'00FF41', '0x41'), (2, X'', '0x'), (3, CAST('0x41' AS BLOB), 'plain');");
  for (const char* format : {"csv", "excel"}) {
    SCOPED_TRACE(format);
    ExportConfig e;
    e.connection_id = "s";
    e.source_type = "table";
    e.source_name = "src";
    e.output_format = format;
    e.output_path = (dir_ / (std::string("out.") + (std::string(format) == "csv" ? "csv" : "xlsx"))).string();
    ASSERT_TRUE(manager_.perform_export(e).ok());
    const std::string copy = std::string("copy_") + format;
    // One copy per format, so that the count of 3 and the rows compared belong to one import.
    sql("CREATE TABLE " + copy + " (id INTEGER, b BLOB, t TEXT)");
    EXPECT_EQ(import(e.output_path, copy, {{"id", "id"}, {"b", "b"}, {"t", "t"}}, true),
              "Import finished. Success: 3, Errors: 0");
    EXPECT_EQ(cli("SELECT id, quote(b), typeof(t), quote(t) FROM " + copy + " ORDER BY id"),
              "1\tX'00FF41'\ttext\t'0x41'\n2\tX''\ttext\t'0x'\n3\tX'30783431'\ttext\t'plain'\n");
  }
}

}  // namespace
}  // namespace kavrin::db::sqlite
