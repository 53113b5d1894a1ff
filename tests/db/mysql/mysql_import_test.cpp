// An import's rows through start_insert on the real server: batched on a
// transactional table, one by one on any other, with the same outcome per row.

#include <gtest/gtest.h>

#include "db/mysql/backend.hpp"
#include "mysql_fixture.hpp"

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

}  // namespace
}  // namespace kavrin::mysql::testing
