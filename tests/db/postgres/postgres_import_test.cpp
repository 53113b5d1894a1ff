// An import's rows through start_insert on the real server, read back with
// psql: COPY where it stores what an INSERT would, the prepared INSERT where
// it would not (rules, views), the same outcome per row on either path.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "db/postgres/postgres_fixture.hpp"
#include "db_manager/db_manager.hpp"
#include "support/db_cli.hpp"
#include "support/temp_dir.hpp"

namespace kavrin::db::postgres {
namespace {

class PostgresBulkImport : public PostgresFixture {
 protected:
  std::vector<std::string> import(std::string_view table, const std::vector<std::string>& columns,
                                  const std::vector<std::vector<Json>>& rows) {
    std::vector<std::string> outcomes;
    auto inserter = db_->start_insert(table, columns, std::nullopt, std::nullopt,
                                      [&](const Status& s) { outcomes.push_back(s.ok() ? "ok" : s.error()); }, {});
    EXPECT_TRUE(inserter.ok()) << inserter.error();
    if (!inserter.ok()) return outcomes;
    for (const auto& row : rows) (*inserter)->insert(row);
    (*inserter)->finish();
    return outcomes;
  }

  std::string psql(const std::string& sql) {
    const auto& s = scratch_->server();
    return kavrin::testing::psql_cli(s.host, s.port, s.user, s.password, scratch_->name(), sql);
  }
};

std::string with_nul(std::string_view before, std::string_view after) {
  std::string s(before);
  s.push_back('\0');
  s.append(after);
  return s;
}

constexpr const char* kNulInC = "PostgreSQL text cannot hold the NUL character (column `c`)";

// A NUL-bearing text never reaches the server: only its row is refused, on the
// COPY path and on the INSERT path (a view), also in a batch that another bad
// row sends back in parts.
TEST_F(PostgresBulkImport, TextHoldingNulRefusesOnlyItsRow) {
  exec("CREATE TABLE t (id int, c text, n int, b bytea, v varchar(10));"
       "CREATE TABLE base (id int, c text, n int, b bytea, v varchar(10));"
       "CREATE VIEW tv AS SELECT * FROM base");
  const std::vector<std::vector<Json>> rows = {
      {1, "plain", 1, "0x00ff", "x"},
      {2, with_nul("a", "b"), 2, nullptr, "x"},
      {3, "ok", with_nul("4", ""), nullptr, "x"},  // bound as text for the integer
      {4, "tab\there\\", 4, "0x00", "y"},           // hex into bytea holds its zero byte
      {5, "ok", 5, with_nul("a", "b"), "x"},        // not hex: the bytea is given as text
      {6, "ok", 6, nullptr, with_nul("", "z")},
      {"x", "bad integer", 7, nullptr, "x"},        // the server refuses it
      {8, with_nul("", ""), 8, nullptr, "x"},
      {9, "last", 9, nullptr, "x"},
  };
  for (const std::string table : {"t", "tv"}) {
    SCOPED_TRACE(table);
    const auto outcomes = import(table, {"id", "c", "n", "b", "v"}, rows);
    ASSERT_EQ(outcomes.size(), rows.size());
    EXPECT_EQ(outcomes[0], "ok");
    EXPECT_EQ(outcomes[1], kNulInC);
    EXPECT_EQ(outcomes[2], "PostgreSQL text cannot hold the NUL character (column `n`)");
    EXPECT_EQ(outcomes[3], "ok");
    EXPECT_EQ(outcomes[4], "PostgreSQL text cannot hold the NUL character (column `b`)");
    EXPECT_EQ(outcomes[5], "PostgreSQL text cannot hold the NUL character (column `v`)");
    EXPECT_NE(outcomes[6].find("invalid input syntax for type integer"), std::string::npos) << outcomes[6];
    EXPECT_EQ(outcomes[7], kNulInC);
    EXPECT_EQ(outcomes[8], "ok");
    EXPECT_EQ(psql(fmt::format("SELECT id, c, n, encode(b, 'hex'), v FROM {} ORDER BY id", table)),
              "1\tplain\t1\t00ff\tx\n4\ttab\there\\\t4\t00\ty\n9\tlast\t9\t\tx\n");
  }
}

// The whole road from a CSV file: the log names the row and the column.
TEST_F(PostgresBulkImport, CsvFieldHoldingNulIsThatRowsError) {
  exec("CREATE TABLE t (id int, c text)");
  kavrin::testing::TempDir dir;
  kavrin::testing::spit(dir / "t.csv", "id,c\n1,one\n2," + with_nul("tw", "o") + "\n3,three\n");
  const auto& s = scratch_->server();
  DbManager manager;
  ASSERT_TRUE(manager.connect({"pg", "pg", DbType::PostgreSQL, s.host, s.port, s.user, s.password, scratch_->name()})
                  .ok());
  ImportConfig c;
  c.connection_id = "pg";
  c.file_path = (dir / "t.csv").string();
  c.target_table = "t";
  c.column_mappings = {{"id", "id"}, {"c", "c"}};
  c.has_header = true;
  std::vector<std::string> log;
  uint64_t successes = 0, errors = 0;
  ASSERT_TRUE(manager
                  .perform_import(c, [&](uint64_t, uint64_t, uint64_t ok, uint64_t failed, const std::string&,
                                         std::vector<std::string> lines) {
                    successes = ok;
                    errors = failed;
                    log = std::move(lines);
                  })
                  .ok());
  EXPECT_EQ(successes, 2u);
  EXPECT_EQ(errors, 1u);
  EXPECT_NE(std::find(log.begin(), log.end(), std::string("Row 2 Error: ") + kNulInC), log.end());
  EXPECT_EQ(psql("SELECT id, c FROM t ORDER BY id"), "1\tone\n3\tthree\n");
}

// COPY applies no rules: a table with ON INSERT rules gets its rows as an
// INSERT gives them, each row still on its own.
TEST_F(PostgresBulkImport, InsertRulesApplyToEveryImportedRow) {
  struct Case {
    const char* name;
    const char* rule;
    const char* expected;  // rows of the table, rows of its log
  };
  const Case cases[] = {
      {"also", "DO ALSO INSERT INTO {} VALUES (NEW.id)", "1999\t1999\n"},
      {"instead", "DO INSTEAD INSERT INTO {} VALUES (NEW.id)", "0\t1999\n"},
      {"nothing", "DO INSTEAD NOTHING", "0\t0\n"},
      {"some", "WHERE NEW.id % 2 = 0 DO INSTEAD INSERT INTO {} VALUES (NEW.id)", "1000\t999\n"},
  };
  std::vector<std::vector<Json>> rows;
  for (int i = 1; i <= 2000; ++i) rows.push_back({i == 500 ? Json("x") : Json(i), fmt::format("v{}", i)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = fmt::format("t_{}", c.name), log = fmt::format("log_{}", c.name);
    exec(fmt::format("CREATE TABLE {0} (id int, v text); CREATE TABLE {1} (id int);"
                     "CREATE RULE r AS ON INSERT TO {0} {2}",
                     t, log, fmt::format(fmt::runtime(c.rule), log)));
    const auto outcomes = import(t, {"id", "v"}, rows);
    ASSERT_EQ(outcomes.size(), rows.size());
    for (size_t i = 0; i < outcomes.size(); ++i) {
      if (i == 499) {
        EXPECT_NE(outcomes[i].find("invalid input syntax for type integer"), std::string::npos) << outcomes[i];
      } else {
        EXPECT_EQ(outcomes[i], "ok") << "row " << i + 1;
      }
    }
    EXPECT_EQ(psql(fmt::format("SELECT (SELECT count(*) FROM {}), (SELECT count(*) FROM {})", t, log)), c.expected);
    // Each stored row once: no row of a retried part is written twice.
    EXPECT_EQ(psql(fmt::format("SELECT (SELECT count(DISTINCT id) = count(*) FROM {}) AND "
                               "(SELECT count(DISTINCT id) = count(*) FROM {})",
                               t, log)),
              "t\n");
  }
}

// A view takes rows as an INSERT into it would: through its INSTEAD OF
// trigger, or into the table under an auto-updatable view.
TEST_F(PostgresBulkImport, ViewsGetTheirRowsAsAnInsertWould) {
  exec("CREATE TABLE base (id int, v text);"
       "CREATE VIEW plain AS SELECT id, v FROM base WHERE id > 0;"
       "CREATE TABLE other (id int, v text);"
       "CREATE VIEW triggered AS SELECT id, v FROM other;"
       "CREATE FUNCTION into_other() RETURNS trigger LANGUAGE plpgsql AS "
       "$$ BEGIN INSERT INTO other VALUES (NEW.id * 10, upper(NEW.v)); RETURN NEW; END $$;"
       "CREATE TRIGGER t INSTEAD OF INSERT ON triggered FOR EACH ROW EXECUTE FUNCTION into_other()");
  std::vector<std::vector<Json>> rows;
  for (int i = 1; i <= 300; ++i) rows.push_back({i == 7 ? Json("x") : Json(i), fmt::format("v{}", i)});
  for (const char* view : {"plain", "triggered"}) {
    SCOPED_TRACE(view);
    const auto outcomes = import(view, {"id", "v"}, rows);
    ASSERT_EQ(outcomes.size(), rows.size());
    EXPECT_NE(outcomes[6].find("invalid input syntax for type integer"), std::string::npos) << outcomes[6];
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 299);
  }
  EXPECT_EQ(psql("SELECT count(*), sum(id), min(v) FROM base"), "299\t45143\tv1\n");
  EXPECT_EQ(psql("SELECT count(*), sum(id), min(v) FROM other"), "299\t451430\tV1\n");
}

// Refused rows anywhere in a batch, alone or in runs, named by the server or
// found only at COMMIT (a deferred foreign key): every other row goes in once,
// on the COPY path and on the INSERT path alike.
TEST_F(PostgresBulkImport, EveryRowHasItsOwnOutcomeWhereverTheRefusalsFall) {
  exec("CREATE TABLE parent (id int PRIMARY KEY); INSERT INTO parent VALUES (1);"
       "CREATE TABLE copied (id int, p int REFERENCES parent DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TABLE ruled (id int, p int REFERENCES parent DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TABLE seen (id int); CREATE RULE r AS ON INSERT TO ruled DO ALSO INSERT INTO seen VALUES (NEW.id);"
       "CREATE TABLE under (id int, p int REFERENCES parent DEFERRABLE INITIALLY DEFERRED);"
       "CREATE VIEW viewed AS SELECT * FROM under;"
       "CREATE TABLE immediate (id int, p int REFERENCES parent)");
  enum class Fate { Stored, BadInteger, NoParent };
  std::vector<Fate> fates(3000, Fate::Stored);
  for (size_t i : {0, 1, 2, 999, 2999}) fates[i] = Fate::BadInteger;
  for (size_t i = 1500; i < 1700; ++i) fates[i] = Fate::BadInteger;
  for (size_t i = 10; i < 3000; i += 97) fates[i] = Fate::NoParent;
  std::vector<std::vector<Json>> rows;
  int64_t stored_sum = 0, stored = 0;
  for (size_t i = 0; i < fates.size(); ++i) {
    const auto id = static_cast<int64_t>(i + 1);
    rows.push_back({fates[i] == Fate::BadInteger ? Json("x") : Json(id), fates[i] == Fate::NoParent ? 2 : 1});
    if (fates[i] == Fate::Stored) stored_sum += id, ++stored;
  }
  const std::string expected = fmt::format("{}\t{}\n", stored, stored_sum);
  // A deferred key is checked at the commit, an immediate one at the end of COPY or of each INSERT.
  for (const auto& [target, read] :
       {std::pair{"copied", "copied"}, {"ruled", "ruled"}, {"viewed", "under"}, {"immediate", "immediate"}}) {
    SCOPED_TRACE(target);
    const auto outcomes = import(target, {"id", "p"}, rows);
    ASSERT_EQ(outcomes.size(), rows.size());
    for (size_t i = 0; i < fates.size(); ++i) {
      const char* wanted = fates[i] == Fate::Stored       ? "ok"
                           : fates[i] == Fate::BadInteger ? "invalid input syntax for type integer"
                                                          : "violates foreign key constraint";
      EXPECT_NE(outcomes[i].find(wanted), std::string::npos) << "row " << i + 1 << ": " << outcomes[i];
    }
    EXPECT_EQ(psql(fmt::format("SELECT count(*), sum(id) FROM {}", read)), expected);
  }
  EXPECT_EQ(psql("SELECT count(*), sum(id) FROM seen"), expected);
}

// The rows whose foreign key finds no referenced row are set aside by one
// query and tried alone: each gets the text its own INSERT gets, naming its
// key, whatever the key's shape, and every other row goes in.
TEST_F(PostgresBulkImport, RowsWithMissingKeysGetTheirOwnRefusal) {
  exec("CREATE TABLE parent (id int PRIMARY KEY); INSERT INTO parent VALUES (1), (2);"
       "CREATE TABLE pair (a int, b text, PRIMARY KEY (a, b)); INSERT INTO pair VALUES (1, 'x'), (2, 'y');"
       "CREATE TABLE word (w text PRIMARY KEY);"
       "INSERT INTO word VALUES ('say \"hi\"'), ('back\\slash'), ('a,b'), ('{c}'), (' '), ('NULL')");
  struct Case {
    const char* name;
    const char* table;  // {} or {0} is the table's name
    std::vector<std::string> columns;
    std::vector<std::vector<Json>> rows;
    std::vector<const char*> expected;  // "ok" or a text the row's refusal holds
  };
  const Case cases[] = {
      {"two columns, a NULL in the key passes (MATCH SIMPLE)",
       "CREATE TABLE {} (id int, a int, b text, FOREIGN KEY (a, b) REFERENCES pair)",
       {"id", "a", "b"},
       {{1, 1, "x"}, {2, 1, "y"}, {3, nullptr, "z"}, {4, 2, "y"}, {5, 3, nullptr}, {6, 2, "x"}},
       {"ok", "Key (a, b)=(1, y) is not present in table \"pair\"", "ok", "ok", "ok",
        "Key (a, b)=(2, x) is not present in table \"pair\""}},
      {"MATCH FULL refuses a key partly NULL",
       "CREATE TABLE {} (id int, a int, b text, FOREIGN KEY (a, b) REFERENCES pair MATCH FULL)",
       {"id", "a", "b"},
       {{1, 1, "x"}, {2, nullptr, "x"}, {3, nullptr, nullptr}, {4, 9, "x"}},
       {"ok", "MATCH FULL does not allow mixing of null and nonnull key values", "ok",
        "Key (a, b)=(9, x) is not present in table \"pair\""}},
      {"a table referencing itself: a row tried alone meets the rows before it",
       "CREATE TABLE {0} (id int PRIMARY KEY, up int REFERENCES {0})",
       {"id", "up"},
       {{1, nullptr}, {2, 1}, {3, 99}, {4, 5}, {5, 1}, {6, 3}},
       {"ok", "ok", "Key (up)=(99) is not present in table", "Key (up)=(5) is not present in table", "ok",
        "Key (up)=(3) is not present in table"}},
      {"a key that also fails a CHECK gets the CHECK's refusal",
       "CREATE TABLE {} (id int CHECK (id > 0), p int REFERENCES parent)",
       {"id", "p"},
       {{1, 1}, {-2, 7}, {3, 7}, {4, 2}},
       {"ok", "violates check constraint", "Key (p)=(7) is not present in table \"parent\"", "ok"}},
      {"a deferred key",
       "CREATE TABLE {} (id int, p int REFERENCES parent DEFERRABLE INITIALLY DEFERRED)",
       {"id", "p"},
       {{1, 1}, {2, 3}, {3, 2}, {4, 4}},
       {"ok", "Key (p)=(3) is not present in table \"parent\"", "ok",
        "Key (p)=(4) is not present in table \"parent\""}},
      {"texts an array literal would take apart",
       "CREATE TABLE {} (id int, w text REFERENCES word)",
       {"id", "w"},
       {{1, "say \"hi\""}, {2, "back\\slash"}, {3, "a,b"}, {4, "{c}"}, {5, " "}, {6, "NULL"}, {7, "say \"hi"},
        {8, ""}},
       {"ok", "ok", "ok", "ok", "ok", "ok", "Key (w)=(say \"hi) is not present", "Key (w)=() is not present"}},
      {"a key column left to its default is checked by the server alone",
       "CREATE TABLE {} (id int, p int DEFAULT 9 REFERENCES parent, q int REFERENCES parent)",
       {"id", "q"},
       {{1, 1}, {2, 2}},
       {"Key (p)=(9) is not present", "Key (p)=(9) is not present"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = fmt::format("k{}", n++);
    exec(fmt::format(fmt::runtime(c.table), t));
    const auto outcomes = import(t, c.columns, c.rows);
    ASSERT_EQ(outcomes.size(), c.expected.size());
    int64_t stored = 0, sum = 0;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      if (std::string_view(c.expected[i]) == "ok") {
        EXPECT_EQ(outcomes[i], "ok") << "row " << i + 1;
        ++stored, sum += c.rows[i][0].get<int64_t>();
      } else {
        EXPECT_NE(outcomes[i].find(c.expected[i]), std::string::npos) << "row " << i + 1 << ": " << outcomes[i];
      }
    }
    EXPECT_EQ(psql(fmt::format("SELECT count(*), coalesce(sum(id), 0) FROM {}", t)),
              fmt::format("{}\t{}\n", stored, sum));
  }
}

// Refused keys in every batch of a long import: after the first batch the
// keys are checked before each COPY, and the outcomes stay in file order.
TEST_F(PostgresBulkImport, MissingKeysInManyBatches) {
  exec("CREATE TABLE parent (id int PRIMARY KEY); INSERT INTO parent SELECT generate_series(1, 100);"
       "CREATE TABLE child (id int, p int REFERENCES parent)");
  constexpr int kRows = 250000;
  std::vector<std::vector<Json>> rows;
  rows.reserve(kRows);
  int64_t stored = 0, sum = 0;
  for (int i = 1; i <= kRows; ++i) {
    const bool bad = i % 1000 == 7 || i == kRows;
    rows.push_back({i, bad ? 100 + i : 1 + i % 100});
    if (!bad) ++stored, sum += i;
  }
  const auto outcomes = import("child", {"id", "p"}, rows);
  ASSERT_EQ(outcomes.size(), rows.size());
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const int id = static_cast<int>(i) + 1;
    if (id % 1000 == 7 || id == kRows) {
      EXPECT_NE(outcomes[i].find(fmt::format("Key (p)=({}) is not present", 100 + id)), std::string::npos)
          << "row " << id << ": " << outcomes[i];
    } else if (outcomes[i] != "ok") {
      ADD_FAILURE() << "row " << id << ": " << outcomes[i];
    }
  }
  EXPECT_EQ(psql("SELECT count(*), sum(id), count(DISTINCT id) FROM child"),
            fmt::format("{}\t{}\t{}\n", stored, sum, stored));
}

}  // namespace
}  // namespace kavrin::db::postgres
