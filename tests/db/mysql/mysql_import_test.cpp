// An import's rows through start_insert on the real server: batched on a
// transactional table, one by one on any other, with the same outcome per row.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>

#include "db/mysql/backend.hpp"
#include "mysql_fixture.hpp"
#include "support/db_cli.hpp"

namespace kavrin::mysql::testing {
namespace {

using MySqlImport = MySqlServerTest;

TEST_F(MySqlImport, EachRowKeepsItsValueAndItsOwnOutcomeOnEveryEngine) {
  // Values of one column arrive as numbers, texts and booleans mixed, as a spreadsheet gives them.
  const std::vector<std::vector<Json>> rows = {
      {1, 1.5, true, "a"},
      {2, "2.5", 3, nullptr},
      {"x", 3, "4", "b"},       // not an integer: refused
      {nullptr, 1, 1, "c"},     // NULL into NOT NULL: refused
      {5, nullptr, nullptr, "é"},
  };
  for (const char* engine : {"InnoDB", "MyISAM"}) {
    SCOPED_TRACE(engine);
    const std::string table = std::string("t_") + engine;
    exec(fmt::format("CREATE TABLE {}.{} (n INT NOT NULL, f FLOAT, b BIT(8), v VARCHAR(10)) ENGINE={}", quote(db_),
                     table, engine));
    auto db = open_backend(db_);
    ASSERT_TRUE(db);
    std::vector<std::string> outcomes;
    auto inserter = db->start_insert(table, {"n", "f", "b", "v"}, std::nullopt, std::nullopt,
                                     [&](const Status& s) { outcomes.push_back(s.ok() ? "ok" : s.error()); }, {});
    ASSERT_TRUE(inserter.ok()) << inserter.error();
    for (const auto& row : rows) (*inserter)->insert(row);
    (*inserter)->finish();
    ASSERT_EQ(outcomes.size(), rows.size());
    EXPECT_EQ(outcomes[0], "ok");
    EXPECT_EQ(outcomes[1], "ok");
    EXPECT_NE(outcomes[2].find("Incorrect integer value"), std::string::npos) << outcomes[2];
    EXPECT_NE(outcomes[3].find("cannot be null"), std::string::npos) << outcomes[3];
    EXPECT_EQ(outcomes[4], "ok");
    // Each accepted row once, never written again by a retry.
    auto read = admin_->query(fmt::format("SELECT n, f, b + 0, v FROM {}.{} ORDER BY n", quote(db_), table));
    ASSERT_TRUE(read.ok()) << read.error();
    std::string text;
    for (const auto& r : read->rows) {
      for (const auto& v : r) text += (v ? *v : "NULL") + " ";
      text += "\n";
    }
    EXPECT_EQ(text, "1 1.5 1 a \n2 2.5 3 NULL \n5 NULL NULL é \n");
  }
}

// The rows of a batch on a transactional table go first as one LOAD DATA
// LOCAL fed from memory; whatever it would not take as sent goes the bound way.
class MySqlLoadData : public MySqlServerTest {
 protected:
  std::string cli(const std::string& sql) {
    return kavrin::testing::mariadb_cli(settings_.host, settings_.port, settings_.user,
                                        settings_.password.value_or(""), sql);
  }
  std::string table(std::string_view name) { return quote(db_) + "." + quote(name); }

  std::vector<std::string> import(std::string_view name, const std::vector<std::string>& columns,
                                  const std::vector<std::vector<Json>>& rows) {
    auto db = open_backend(db_);
    if (!db) return {};
    std::vector<std::string> outcomes;
    auto inserter = db->start_insert(name, columns, std::nullopt, std::nullopt,
                                     [&](const Status& s) { outcomes.push_back(s.ok() ? "ok" : s.error()); }, {});
    EXPECT_TRUE(inserter.ok()) << inserter.error();
    if (!inserter.ok()) return {};
    for (const auto& row : rows) (*inserter)->insert(row);
    (*inserter)->finish();
    return outcomes;
  }

  uint64_t loads_so_far() {
    auto shown = admin_->query("SHOW GLOBAL STATUS LIKE 'Com_load'");
    EXPECT_TRUE(shown.ok() && shown->rows.size() == 1) << (shown.ok() ? "" : shown.error());
    if (!shown.ok() || shown->rows.size() != 1 || !shown->rows[0][1]) return 0;
    return std::stoull(*shown->rows[0][1]);
  }
};

std::string hex_of(std::string_view bytes) {
  std::string out;
  for (unsigned char ch : bytes) out += fmt::format("{:02X}", ch);
  return out;
}

// The client's lines with the third field, a double, written as std::to_chars writes it.
std::string exact_floats(const std::string& lines) {
  std::string out;
  size_t at = 0;
  while (at < lines.size()) {
    const size_t end = std::min(lines.find('\n', at), lines.size());
    const std::string line = lines.substr(at, end - at);
    at = end + 1;
    const size_t first = line.find('\t'), second = line.find('\t', first + 1), third = line.find('\t', second + 1);
    if (third == std::string::npos) {
      out += line + "\n";
      continue;
    }
    double value = 0;
    std::from_chars(line.data() + second + 1, line.data() + third, value);
    char shown[32];
    const auto written = std::to_chars(shown, shown + sizeof shown, value).ptr;
    out += line.substr(0, second + 1) + std::string(shown, written) + line.substr(third) + "\n";
  }
  return out;
}

TEST_F(MySqlLoadData, TextsThatLookLikeTheFormatGoInByteExactWithNumbersAsBound) {
  exec("CREATE TABLE " + table("t") +
       " (id INT PRIMARY KEY, t TEXT, f FLOAT, y YEAR, b BIT(8)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  const std::vector<OptBytes> texts = {
      "tab\there", "new\nline", "cr\rlf\r\n", "back\\slash\\", std::string("nul\0byte\0", 9), "\\N", "N", "",
      std::nullopt, "é ü 中文 😀", "\\\\N\\t\\0", "\t\n\\", "trailing tab\t",
  };
  // YEAR 0 is the zero year and BIT 5 the bits 101: a bare field would be the year 2000 and the byte '5'.
  const std::vector<float> reals = {0.1f, 16777216.0f, 3.4028235e38f, 1.17549435e-38f, -2.5f};
  std::vector<std::vector<Json>> rows;
  std::string expected;
  for (size_t i = 0; i < texts.size(); ++i) {
    const int id = static_cast<int>(i) + 1;
    const float real = reals[i % reals.size()];
    const unsigned year = i % 2 ? 0 : 2024, bits = static_cast<unsigned>(i % 3 == 0 ? 5 : 255);
    rows.push_back({id, texts[i] ? Json(*texts[i]) : Json(nullptr), static_cast<double>(real), year, bits});
    char shown[32];
    const auto end = std::to_chars(shown, shown + sizeof shown, static_cast<double>(real)).ptr;
    expected += fmt::format("{}\t{}\t{}\t{:04}\t{}\n", id, texts[i] ? hex_of(*texts[i]) : "NULL",
                            std::string_view(shown, end - shown), year, bits);
  }
  const uint64_t loads_before = loads_so_far();
  const auto outcomes = import("t", {"id", "t", "f", "y", "b"}, rows);
  EXPECT_EQ(outcomes, std::vector<std::string>(rows.size(), "ok"));
  EXPECT_GT(loads_so_far(), loads_before) << "no LOAD DATA was tried";
  EXPECT_EQ(exact_floats(cli("SELECT id, IF(t IS NULL, 'NULL', HEX(t)), CAST(f AS DOUBLE), y, b + 0 FROM " +
                              table("t") + " ORDER BY id")),
            expected);
}

// The load names the table and columns as the INSERT quotes them.
TEST_F(MySqlLoadData, NamesHoldingQuotesCommasAndParenthesesStillLoad) {
  const std::string name = "we`ird (n), x", first = "a`b, c)", second = "d (e";
  exec(fmt::format("CREATE TABLE {} ({} INT, {} VARCHAR(10)) ENGINE=InnoDB", table(name), quote(first),
                   quote(second)));
  const uint64_t loads_before = loads_so_far();
  const auto outcomes = import(name, {first, second}, {{1, "one"}, {2, "two"}, {3, nullptr}});
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_GT(loads_so_far(), loads_before) << "no LOAD DATA was tried";
  EXPECT_EQ(cli(fmt::format("SELECT {}, {} FROM {} ORDER BY 1", quote(first), quote(second), table(name))),
            "1\tone\n2\ttwo\n3\tNULL\n");
}

// One row of a batch the server would refuse bound, or store changed: under
// LOCAL it skips it or changes it with a warning, so the batch goes the bound
// way and only that row is refused.
TEST_F(MySqlLoadData, TheOneRowTheServerWouldRefuseOrChangeIsReportedAndEveryOtherRowStored) {
  struct Case {
    const char* name;
    const char* column;  // the definition of `v`
    Json good;
    Json bad;
    int bad_id;  // the id of the refused row: 1 repeats the first row's key
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"duplicate key", "v VARCHAR(10)", "x", "y", 1, "Duplicate entry"},
      {"empty into NOT NULL INT", "v INT NOT NULL", 7, "", 4, "Incorrect integer value"},
      {"NULL into NOT NULL", "v INT NOT NULL", 7, nullptr, 4, "cannot be null"},
      {"too long for VARCHAR(3)", "v VARCHAR(3)", "abc", "abcd", 4, "Data too long"},
      {"CHECK violated", "v INT CHECK (v > 0)", 7, -1, 4, "CONSTRAINT"},
      {"no such date", "v DATE", "2020-02-28", "2020-02-30", 4, "Incorrect date value"},
      {"rounded decimal", "v DECIMAL(5,1)", "1.5", "1.25", 4, "would change the value"},
      {"BIT too narrow", "v BIT(4)", 5, 300, 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("t{}", &c - cases.data());
    exec(fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, {}) ENGINE=InnoDB", table(name), c.column));
    std::vector<std::vector<Json>> rows;
    for (int id : {1, 2, 3, 0, 5, 6}) rows.push_back(id ? std::vector<Json>{id, c.good} : std::vector<Json>{c.bad_id, c.bad});
    const auto outcomes = import(name, {"id", "v"}, rows);
    ASSERT_EQ(outcomes.size(), rows.size());
    for (size_t i = 0; i < outcomes.size(); ++i) {
      if (i == 3) {
        EXPECT_NE(outcomes[i], "ok");
        EXPECT_NE(outcomes[i].find(c.reason), std::string::npos) << outcomes[i];
      } else {
        EXPECT_EQ(outcomes[i], "ok") << "row " << i;
      }
    }
    EXPECT_EQ(cli(fmt::format("SELECT GROUP_CONCAT(id ORDER BY id), COUNT(DISTINCT v) FROM {}", table(name))),
              "1,2,3,5,6\t1\n");
  }
}

// A fresh table's generated keys follow the stored rows: the batches whose
// load was undone (more than one: a batch holds up to 40,000 rows), and the
// requests that found their refused rows, leave no gap, nor does a clean
// batch that follows them (the file's last 2,000 rows are clean).
TEST_F(MySqlLoadData, RefusedRowsLeaveNoGapInAFreshTablesGeneratedKeys) {
  exec(fmt::format("CREATE TABLE {} (id INT PRIMARY KEY) ENGINE=InnoDB", table("parent")));
  exec(fmt::format("INSERT INTO {} VALUES (1), (2)", table("parent")));
  exec(fmt::format("CREATE TABLE {} (id INT AUTO_INCREMENT PRIMARY KEY, code VARCHAR(20) UNIQUE, p INT,"
                   " FOREIGN KEY (p) REFERENCES {} (id)) ENGINE=InnoDB",
                   table("keyed"), table("parent")));
  constexpr int kRows = 42000, kLastRefused = 40000;
  std::vector<std::vector<Json>> rows;
  std::vector<bool> refused;
  for (int i = 1; i <= kRows; ++i) {
    const bool duplicate = i <= kLastRefused && i % 100 == 50, orphan = i <= kLastRefused && i % 100 == 75;
    rows.push_back({fmt::format("c{}", duplicate ? i - 1 : i), orphan ? 9 : 1 + i % 2});
    refused.push_back(duplicate || orphan);
  }
  const auto outcomes = import("keyed", {"code", "p"}, rows);
  ASSERT_EQ(outcomes.size(), rows.size());
  size_t stored = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!refused[i]) ++stored;
    if (refused[i]) EXPECT_NE(outcomes[i], "ok") << "row " << i + 1;
    else EXPECT_EQ(outcomes[i], "ok") << "row " << i + 1;
  }
  EXPECT_EQ(cli(fmt::format("SELECT MIN(id), MAX(id), COUNT(*) FROM {}", table("keyed"))),
            fmt::format("1\t{0}\t{0}\n", stored));
  // In file order, the keys counting the stored rows; the first rows out of place are shown.
  EXPECT_EQ(cli(fmt::format("SELECT SUBSTRING_INDEX(GROUP_CONCAT(CONCAT(id, '=', code) ORDER BY i SEPARATOR ' '), ' ', 20)"
                            " FROM (SELECT id, code, CAST(SUBSTRING(code, 2) AS SIGNED) AS i FROM {}) s"
                            " WHERE id <> i - (LEAST(i, {}) + 50) DIV 100 - (LEAST(i, {}) + 25) DIV 100",
                            table("keyed"), kLastRefused, kLastRefused)),
            "NULL\n");
}

// A file's text is text: hex becomes bytes only in a binary column, on the
// streamed load, the bound requests and the row-by-row path alike.
TEST_F(MySqlLoadData, HexTextsStayTextOutsideBinaryColumns) {
  struct Case {
    const char* name;
    const char* columns;  // besides id
    std::vector<std::string> names;
    const char* engine;
  };
  const std::vector<Case> cases = {
      {"texts only, streamed", "v VARCHAR(10), t TEXT, c CHAR(6) COLLATE utf8mb4_bin, e ENUM('0x41', '0X4142', '0x')",
       {"v", "t", "c", "e"}, "InnoDB"},
      {"with bytes, bound", "v VARCHAR(10), vb VARBINARY(4), b BLOB", {"v", "vb", "b"}, "InnoDB"},
      {"with bytes, row by row", "v VARCHAR(10), vb VARBINARY(4), b BLOB", {"v", "vb", "b"}, "MyISAM"},
  };
  const std::vector<std::string> texts = {"0x41", "0X4142", "0x"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("h{}", &c - cases.data());
    exec(fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, {}) ENGINE={} DEFAULT CHARSET=utf8mb4", table(name),
                     c.columns, c.engine));
    std::vector<std::string> columns{"id"};
    columns.insert(columns.end(), c.names.begin(), c.names.end());
    std::vector<std::vector<Json>> rows;
    std::string hexes, expected;
    for (const auto& column : c.names) hexes += ", HEX(" + quote(column) + ")";
    for (size_t r = 0; r < texts.size(); ++r) {
      rows.push_back({static_cast<int>(r) + 1});
      expected += std::to_string(r + 1);
      for (const auto& column : c.names) {
        rows.back().push_back(texts[r]);
        const bool bytes = column == "vb" || column == "b";
        expected += "\t" + (bytes ? texts[r].substr(2) : hex_of(texts[r]));
      }
      expected += "\n";
    }
    const uint64_t loads_before = loads_so_far();
    EXPECT_EQ(import(name, columns, rows), std::vector<std::string>(rows.size(), "ok"));
    EXPECT_EQ(loads_so_far() > loads_before, &c == &cases[0]) << "the case took another path";
    EXPECT_EQ(cli(fmt::format("SELECT id{} FROM {} ORDER BY id", hexes, table(name))), expected);
  }
}

// What a table's triggers write to a table that keeps no transaction stays,
// whatever happens to the row: each row the server tries fires them once, as
// a strict INSERT of that row alone would, and no attempt to send a batch at
// once may fire them for rows that then go in again.
TEST_F(MySqlLoadData, TriggersFireOncePerRowAsEachRowsOwnInsertWould) {
  struct Case {
    const char* name;
    Json bad_id, bad_n;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"duplicate key", 1, 7, "Duplicate entry"},
      {"value refused in strict mode", 2000, "x", "Incorrect integer value"},
  };
  constexpr int kRows = 1001, kBadAt = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = std::to_string(&c - cases.data());
    // The same table and triggers twice: ours, and one filled row by row as the reference.
    for (const std::string twin : {"t", "ref"}) {
      const std::string t = table(twin + suffix), audit = table("audit_" + twin + suffix);
      exec(fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, n INT NOT NULL) ENGINE=InnoDB", t));
      exec(fmt::format("CREATE TABLE {} (at VARCHAR(6), id INT) ENGINE=MyISAM", audit));
      for (const char* at : {"BEFORE", "AFTER"}) {
        exec(fmt::format("CREATE TRIGGER {} {} INSERT ON {} FOR EACH ROW INSERT INTO {} VALUES ('{}', NEW.id)",
                         table(fmt::format("{}_{}{}", at, twin, suffix)), at, t, audit, at));
      }
    }
    std::vector<std::vector<Json>> rows;
    for (int i = 0; i < kRows; ++i) {
      rows.push_back(i == kBadAt ? std::vector<Json>{c.bad_id, c.bad_n} : std::vector<Json>{i + 1, i});
    }
    for (const auto& row : rows) {
      const std::string n = row[1].is_string() ? "'" + row[1].get<std::string>() + "'" : row[1].dump();
      (void)admin_->run(fmt::format("INSERT INTO {} (id, n) VALUES ({}, {})", table("ref" + suffix), row[0].dump(), n));
    }

    const auto outcomes = import("t" + suffix, {"id", "n"}, rows);
    ASSERT_EQ(outcomes.size(), rows.size());
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), kRows - 1);
    EXPECT_NE(outcomes[kBadAt].find(c.reason), std::string::npos) << outcomes[kBadAt];
    const std::string counts = "SELECT (SELECT COUNT(*) FROM {}), (SELECT COUNT(*) FROM {} WHERE at = 'BEFORE'), "
                               "(SELECT COUNT(*) FROM {} WHERE at = 'AFTER')";
    const std::string ours = cli(fmt::format(fmt::runtime(counts), table("t" + suffix), table("audit_t" + suffix),
                                             table("audit_t" + suffix)));
    EXPECT_EQ(ours, cli(fmt::format(fmt::runtime(counts), table("ref" + suffix), table("audit_ref" + suffix),
                                    table("audit_ref" + suffix))));
    EXPECT_EQ(ours.substr(0, ours.find('\t')), "1000");
    EXPECT_EQ(ours.substr(ours.rfind('\t') + 1), "1000\n");
  }
}

std::string sql_literal(const Json& v) {
  if (v.is_null()) return "NULL";
  if (v.is_string()) return "'" + v.get<std::string>() + "'";
  return v.dump();
}

// The rows a unique or foreign key refuses are found from the batch's keys
// and tried alone: each row's outcome is, to the letter, what its own INSERT
// gets in a twin table filled row by row, the same rows are stored, and their
// generated keys run in file order without a gap.
TEST_F(MySqlLoadData, RowsAKeyRefusesGetWhatTheirOwnInsertGets) {
  exec(fmt::format("CREATE TABLE {} (id INT PRIMARY KEY) ENGINE=InnoDB", table("parent")));
  exec(fmt::format("INSERT INTO {} VALUES (1), (2)", table("parent")));
  exec(fmt::format("CREATE TABLE {} (a INT, b INT, PRIMARY KEY (a, b)) ENGINE=InnoDB", table("pair")));
  exec(fmt::format("INSERT INTO {} VALUES (1, 1), (2, 2)", table("pair")));
  struct Case {
    const char* name;
    const char* columns;  // the table's, after its key; {0} is the table, {1} parent, {2} pair
    std::vector<std::string> imported;
    std::vector<std::vector<Json>> rows;
    const char* stored_before = nullptr;  // a row the table holds already
  };
  const std::vector<Case> cases = {
      {"two-column unique key, NULLs never collide",
       "id INT AUTO_INCREMENT PRIMARY KEY, a INT, b VARCHAR(10), UNIQUE (a, b)",
       {"a", "b"},
       {{1, "x"}, {1, "y"}, {1, "x"}, {nullptr, "x"}, {nullptr, "x"}, {2, "z"}, {3, "w"}},
       "(a, b) VALUES (2, 'z')"},
      {"a collation blind to case and trailing spaces",
       "id INT AUTO_INCREMENT PRIMARY KEY, code VARCHAR(10) UNIQUE",
       {"code"},
       {{"Abc"}, {"abc"}, {"abc "}, {"abd"}}},
      {"a row repeating the key of one its foreign key refused",
       "id INT AUTO_INCREMENT PRIMARY KEY, code VARCHAR(10) UNIQUE, p INT, FOREIGN KEY (p) REFERENCES {1} (id)",
       {"code", "p"},
       {{"k", 9}, {"k", 1}, {"m", 1}, {"m", 2}}},
      {"two-column foreign key, a NULL in it refers to nothing",
       "id INT AUTO_INCREMENT PRIMARY KEY, a INT, b INT, FOREIGN KEY (a, b) REFERENCES {2} (a, b)",
       {"a", "b"},
       {{1, 1}, {1, 2}, {nullptr, 5}, {2, 2}, {3, 3}}},
      {"a table referencing itself: a row tried alone meets the rows before it",
       "id INT PRIMARY KEY, up INT, FOREIGN KEY (up) REFERENCES {0} (id)",
       {"id", "up"},
       {{1, nullptr}, {2, 1}, {3, 99}, {4, 5}, {5, 1}, {6, 3}}},
      {"a key column left to its default",
       "id INT AUTO_INCREMENT PRIMARY KEY, code VARCHAR(10) NOT NULL DEFAULT 'd' UNIQUE, v INT",
       {"v"},
       {{1}, {2}, {3}}},
      {"a NULL into NOT NULL beside a key's refusal",
       "id INT AUTO_INCREMENT PRIMARY KEY, code VARCHAR(10) UNIQUE, n INT NOT NULL",
       {"code", "n"},
       {{"a", 1}, {"a", 2}, {"b", nullptr}, {"c", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = std::to_string(&c - cases.data());
    std::string names;
    for (const auto& column : c.imported) names += (names.empty() ? "" : ", ") + column;
    // Ours, and its twin filled row by row as the reference.
    for (const std::string twin : {"t", "ref"}) {
      const std::string t = table(twin + suffix);
      exec(fmt::format("CREATE TABLE {} ({}) ENGINE=InnoDB", t,
                       fmt::format(fmt::runtime(c.columns), t, table("parent"), table("pair"))));
      if (c.stored_before) exec(fmt::format("INSERT INTO {} {}", t, c.stored_before));
    }
    std::vector<std::string> expected;
    for (const auto& row : c.rows) {
      std::string values;
      for (const auto& v : row) values += (values.empty() ? "" : ", ") + sql_literal(v);
      auto one = admin_->run(fmt::format("INSERT INTO {} ({}) VALUES ({})", table("ref" + suffix), names, values));
      // A refusal names its table and constraint: the twin's name stands for ours.
      std::string outcome = one.ok() ? "ok" : one.error();
      for (size_t at; (at = outcome.find("ref" + suffix)) != std::string::npos;) outcome.replace(at, 3, "t");
      expected.push_back(std::move(outcome));
    }
    ASSERT_NE(std::count(expected.begin(), expected.end(), "ok"), static_cast<long>(expected.size()));
    EXPECT_EQ(import("t" + suffix, c.imported, c.rows), expected);
    // The rows in the order of their keys.
    const std::string stored =
        fmt::format("SELECT GROUP_CONCAT(CONCAT_WS(',', {}) ORDER BY id SEPARATOR ';') FROM {{}}", names);
    EXPECT_EQ(cli(fmt::format(fmt::runtime(stored), table("t" + suffix))),
              cli(fmt::format(fmt::runtime(stored), table("ref" + suffix))));
    if (std::string_view(c.columns).starts_with("id INT AUTO_INCREMENT")) {
      EXPECT_EQ(cli(fmt::format("SELECT MAX(id) = COUNT(*) FROM {}", table("t" + suffix))), "1\n");
    }
  }
}

// Refused rows in every batch of a long import: once a batch had them, each
// later batch's keys are read before its rows are sent, and the stored rows'
// generated keys still count them in file order. A batch's keys of this width
// are more than the server keeps in memory for them.
TEST_F(MySqlLoadData, RowsAKeyRefusesInEveryBatch) {
  exec(fmt::format("CREATE TABLE {} (id INT PRIMARY KEY) ENGINE=InnoDB", table("parent")));
  exec(fmt::format("INSERT INTO {} VALUES (1), (2)", table("parent")));
  exec(fmt::format("CREATE TABLE {} (id INT AUTO_INCREMENT PRIMARY KEY, code VARCHAR(255) CHARACTER SET utf8mb4 UNIQUE,"
                   " p INT, FOREIGN KEY (p) REFERENCES {} (id)) ENGINE=InnoDB",
                   table("keyed"), table("parent")));
  constexpr int kRows = 85000;
  std::vector<std::vector<Json>> rows;
  for (int i = 1; i <= kRows; ++i) {
    rows.push_back({fmt::format("c{}", i % 100 == 50 ? i - 1 : i), i % 100 == 75 || i == kRows ? 9 : 1 + i % 2});
  }
  const auto outcomes = import("keyed", {"code", "p"}, rows);
  ASSERT_EQ(outcomes.size(), rows.size());
  size_t stored = 0;
  for (int i = 1; i <= kRows; ++i) {
    const std::string& outcome = outcomes[static_cast<size_t>(i) - 1];
    if (i % 100 == 50) {
      EXPECT_EQ(outcome, fmt::format("Duplicate entry 'c{}' for key 'code'", i - 1)) << "row " << i;
    } else if (i % 100 == 75 || i == kRows) {
      EXPECT_NE(outcome.find("a foreign key constraint fails"), std::string::npos) << "row " << i << ": " << outcome;
    } else {
      ++stored;
      if (outcome != "ok") ADD_FAILURE() << "row " << i << ": " << outcome;
    }
  }
  EXPECT_EQ(cli(fmt::format("SELECT MIN(id), MAX(id), COUNT(*) FROM {}", table("keyed"))),
            fmt::format("1\t{0}\t{0}\n", stored));
  EXPECT_EQ(cli(fmt::format("SELECT COUNT(*) FROM (SELECT id, ROW_NUMBER() OVER (ORDER BY CAST(SUBSTRING(code, 2) AS"
                            " SIGNED)) AS n FROM {}) s WHERE id <> n",
                            table("keyed"))),
            "0\n");
  // The last row was refused too: the next row after the import follows on.
  exec(fmt::format("INSERT INTO {} (code, p) VALUES ('next', 1)", table("keyed")));
  EXPECT_EQ(cli(fmt::format("SELECT id FROM {} WHERE code = 'next'", table("keyed"))), fmt::format("{}\n", stored + 1));
}

TEST_F(MySqlLoadData, TheServerReadsNoLocalFileButTheRowsOfOurOwnLoad) {
  const std::filesystem::path secret =
      std::filesystem::temp_directory_path() / fmt::format("kavrin-secret-{}.txt", ::getpid());
  std::ofstream(secret) << "secret\n";
  exec("CREATE TABLE " + table("leak") + " (line VARCHAR(100)) ENGINE=InnoDB");
  const std::string asks_for_secret =
      fmt::format("LOAD DATA LOCAL INFILE '{}' INTO TABLE {} (line)", secret.string(), table("leak"));

  // After an import, whose load turned local files on for its own statement only.
  const auto outcomes = import("leak", {"line"}, {{"a"}, {"b"}});
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok"}));
  auto db = open_backend(db_);
  ASSERT_TRUE(db);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto ran = db->execute_query(asks_for_secret, std::nullopt, db_, std::nullopt, {});
    EXPECT_FALSE(ran.ok()) << "an ordinary statement had a local file read";
  }

  // Within our own load, a file other than the rows sent.
  auto conn = MySqlConnection::open(settings_);
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto other = (*conn)->load_local(asks_for_secret, "kavrin-import-rows", "rows\n");
  EXPECT_FALSE(other.ok());
  auto still = (*conn)->query("SELECT 1");
  EXPECT_TRUE(still.ok()) << "the refusal left the link out of step: " << still.error();
  auto own = (*conn)->load_local(
      fmt::format("LOAD DATA LOCAL INFILE 'kavrin-import-rows' INTO TABLE {} (line)", table("leak")),
      "kavrin-import-rows", "c\nd\n");
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(own->affected, 2u);
  EXPECT_EQ(own->records, 2u);
  EXPECT_EQ(own->warnings, 0u);
  EXPECT_FALSE((*conn)->run(asks_for_secret).ok());

  EXPECT_EQ(cli("SELECT GROUP_CONCAT(line ORDER BY line) FROM " + table("leak")), "a,b,c,d\n");
  std::filesystem::remove(secret);
}

}  // namespace
}  // namespace kavrin::mysql::testing
