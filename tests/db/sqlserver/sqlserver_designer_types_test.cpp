// Every type the designer offers, created and changed one save at a time on
// the TDS test server: each type is written as one SQL Server has, and what is
// sent is exactly what the preview showed.
#include <gtest/gtest.h>

#include <regex>

#include "db/designer_saves.hpp"
#include "support/tds_script.hpp"

using namespace kavrin;
using namespace kavrin::testing;

namespace {

// Creates a table for each type of the designer, then changes column c one property at a time and
// compares the batches the server received with the generated preview. The definition left by one
// step is the starting point of the next, so the order of the steps matters. This helper supplies
// a default literal that suits the type under test.
std::string default_for(const std::string& type) {
  if (type == "VARCHAR" || type == "TEXT" || type == "CHAR" || type == "JSON") return "N'd'";
  if (type == "BOOLEAN") return "0";
  if (type == "TIMESTAMP" || type == "DATE") return "'2000-01-01'";
  if (type == "BLOB") return "0x00";
  return "7";
}

}  // namespace

TEST(SqlServerDesignerTypes, EveryOfferedTypeIsOneTheServerHasAndSendsWhatThePreviewShows) {
  // Rules match on the start of a statement because the rest varies with the type. DECLARE covers
  // the batches that look up a constraint name before dropping it.
  TdsTestServer server(tds_script(Json::array({
      tds_prefix_rule("CREATE TABLE", Json::array()),
      tds_prefix_rule("ALTER TABLE", Json::array()),
      tds_prefix_rule("EXEC sp_rename", Json::array()),
      tds_prefix_rule("DECLARE", Json::array()),
  })));
  ASSERT_EQ(server.start_error(), "");
  auto db = tds_open(server);
  ASSERT_TRUE(db);
  // The types of SQL Server that the designer's list may become.
  const std::regex known(
      R"((INT|BIGINT|BIT|DATE|DATETIME2|FLOAT|NVARCHAR\((\d+|MAX)\)|NCHAR\(\d+\)|DECIMAL\(\d+,\d+\)|VARBINARY\(MAX\))( IDENTITY\(1,1\))?)");
  size_t seen = 0;
  // Returns the batches since its last call. The USE batches are left out because the preview does
  // not contain them.
  auto sent = [&] {
    auto all = tds_batches(server);
    std::vector<std::string> out;
    for (size_t i = seen; i < all.size(); ++i)
      if (!all[i].starts_with("USE [")) out.push_back(all[i]);
    seen = all.size();
    return out;
  };

  for (const std::string& type : kDesignerTypes) {
    SCOPED_TRACE(type);
    const bool serial = is_serial(type);
    TableDefinition current;
    current.name = "dt";
    // A table can have only one identity column, so a serial type has to be the key itself, while
    // other types sit beside an INT key.
    if (serial) {
      current.columns = {designer_column("c", type, false, true, true), designer_column("note", "VARCHAR", true, false, false)};
    } else {
      current.columns = {designer_column("id", "INT", false, true, true), designer_column("c", type, true, false, false)};
    }
    auto created = db->generate_table_sql(std::nullopt, current, {});
    ASSERT_TRUE(created.ok());
    std::smatch written;
    ASSERT_TRUE(std::regex_search(*created, written, std::regex(R"(\[c\] ([^\n]*?) (NOT )?NULL)")));
    EXPECT_TRUE(std::regex_match(written[1].str(), known)) << written[1];
    ASSERT_TRUE(db->create_table(current, {}).ok());
    EXPECT_EQ(sent(), split_statements(*created));

    std::vector<std::function<void(TableColumn&)>> steps = {[](TableColumn& c) { c.comment = "unit price"; }};
    // A serial column is already NOT NULL, and an identity column cannot have a default.
    if (!serial) {
      steps.push_back([](TableColumn& c) { c.is_nullable = false; });
      steps.push_back([&](TableColumn& c) { c.default_value = default_for(type); });
    }
    // Renaming comes last because the loop below finds the column by the name "c".
    steps.push_back([](TableColumn& c) { c.name = "c_renamed"; });
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      TableDefinition old_definition = as_loaded(current);
      TableDefinition next = old_definition;
      for (auto& c : next.columns)
        if (c.name == "c") steps[i](c);
      auto text = db->generate_table_sql(old_definition, next, {});
      ASSERT_TRUE(text.ok());
      auto saved = db->alter_table(old_definition, next, {});
      ASSERT_TRUE(saved.ok()) << saved.error();
      EXPECT_EQ(sent(), text->empty() ? std::vector<std::string>{} : split_statements(*text));
      current = next;
    }
  }
}
