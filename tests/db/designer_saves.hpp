#pragma once
// The table designer's saves on a real server, as a user makes them in the
// first minutes: for every type the designer offers, a table with a column of
// it is created, a row goes in through the database's own client, and then the
// column's comment, nullability and default change and the column is renamed,
// each as a save of its own against the definition read back after the last.
// Every save must succeed, the row must read back the same through the
// client, and the statements the preview showed must be those that ran.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "models/design_records.hpp"

namespace kavrin::testing {

// The designer's one list of types, as the page offers it.
inline const std::vector<std::string> kDesignerTypes = {
    "INT",     "BIGINT",  "VARCHAR", "TEXT",   "BOOLEAN", "TIMESTAMP", "DATE",     "CHAR",
    "DECIMAL", "FLOAT",   "DOUBLE",  "JSON",   "BLOB",    "SERIAL",    "BIGSERIAL"};

inline bool is_serial(const std::string& type) { return type == "SERIAL" || type == "BIGSERIAL"; }

// The page's default length of a committed type.
inline OptText designer_length(const std::string& type) {
  if (type == "VARCHAR" || type == "CHAR") return "255";
  if (type == "DECIMAL") return "10,2";
  return std::nullopt;
}

// What one kind of server needs for the round.
struct DesignerServer {
  Database* db = nullptr;
  OptText catalog;
  OptText schema;
  // A value of the type as an SQL literal, and a default the user would type.
  std::function<std::pair<std::string, std::string>(const std::string& type)> value_and_default;
  // Runs SQL on the test database through the database's own client.
  std::function<std::string(const std::string& sql)> client;
  // The expression the client reads the column by (hex for binary data).
  std::function<std::string(const std::string& type, const std::string& column)> read_expression;
  // Called before a save; then whether the statements given are those the save ran.
  std::function<void()> before_save;
  std::function<::testing::AssertionResult(const std::vector<std::string>& previewed)> ran;
  // Anything the kind adds once the table exists (an index, to see it survive a rebuild).
  std::function<void(const std::string& table, const std::string& column)> after_create;
  bool keeps_comments = true;
};

inline std::vector<std::string> split_statements(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (!text.empty()) {
    const size_t next = text.find(";\n", at);
    out.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + 2;
  }
  return out;
}

// The definition as the page holds it after a load: every row carries its loaded name.
inline TableDefinition as_loaded(TableDefinition d) {
  for (auto& c : d.columns) c.original_name = c.name;
  return d;
}

inline TableColumn designer_column(std::string name, std::string type, bool nullable, bool key, bool counts) {
  TableColumn c;
  c.name = std::move(name);
  c.length = designer_length(type);
  c.data_type = std::move(type);
  c.is_nullable = nullable;
  c.is_primary_key = key;
  c.is_auto_increment = counts;
  return c;
}

inline void run_designer_saves(DesignerServer& s) {
  for (const std::string& type : kDesignerTypes) {
    SCOPED_TRACE(type);
    std::string table = "dt_" + type;
    for (char& ch : table) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool serial = is_serial(type);
    const auto [value, default_value] = s.value_and_default(type);

    // A serial column is the key, as the page makes it; a plain one sits beside a counted key.
    TableDefinition created;
    created.name = table;
    created.catalog = s.catalog;
    created.schema = s.schema;
    if (serial) {
      created.columns = {designer_column("c", type, false, true, true), designer_column("note", "VARCHAR", true, false, false)};
    } else {
      created.columns = {designer_column("id", "INT", false, true, true), designer_column("c", type, true, false, false)};
    }
    s.before_save();
    auto preview = s.db->generate_table_sql(std::nullopt, created, {});
    ASSERT_TRUE(preview.ok()) << preview.error();
    auto made = s.db->create_table(created, {});
    ASSERT_TRUE(made.ok()) << *preview << "\n" << made.error();
    EXPECT_TRUE(s.ran(split_statements(*preview))) << "create";
    if (s.after_create) s.after_create(table, "c");

    s.client(serial ? "INSERT INTO " + table + " (note) VALUES ('kept')"
                    : "INSERT INTO " + table + " (c) VALUES (" + value + ")");
    std::string column = "c";
    const std::string read_back = "SELECT " + s.read_expression(type, column) + " FROM " + table;
    const std::string stored = s.client(read_back);
    ASSERT_FALSE(stored.empty());

    struct Step {
      const char* what;
      std::function<void(TableColumn&)> change;
    };
    std::vector<Step> steps = {{"comment", [](TableColumn& c) { c.comment = "unit price"; }}};
    if (!serial) {
      // A counted key can be neither NULL nor given a default, on any kind.
      steps.push_back({"nullability", [](TableColumn& c) { c.is_nullable = false; }});
      steps.push_back({"default", [text = default_value](TableColumn& c) { c.default_value = text; }});
    }
    steps.push_back({"rename", [](TableColumn& c) { c.name = "c_renamed"; }});

    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      auto loaded = s.db->get_table_definition(table, s.catalog, s.schema, {});
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      const TableDefinition old_definition = as_loaded(*loaded);
      TableDefinition new_definition = old_definition;
      auto it = std::find_if(new_definition.columns.begin(), new_definition.columns.end(),
                             [&](const TableColumn& c) { return c.name == column; });
      ASSERT_NE(it, new_definition.columns.end());
      step.change(*it);
      column = it->name;

      s.before_save();
      auto text = s.db->generate_table_sql(old_definition, new_definition, {});
      ASSERT_TRUE(text.ok()) << text.error();
      auto saved = s.db->alter_table(old_definition, new_definition, {});
      ASSERT_TRUE(saved.ok()) << *text << "\n" << saved.error();
      EXPECT_TRUE(s.ran(text->empty() ? std::vector<std::string>{} : split_statements(*text))) << *text;
      EXPECT_EQ(s.client("SELECT " + s.read_expression(type, column) + " FROM " + table), stored);
    }

    // The definition read last shows every change.
    auto last = s.db->get_table_definition(table, s.catalog, s.schema, {});
    ASSERT_TRUE(last.ok()) << last.error();
    auto renamed = std::find_if(last->columns.begin(), last->columns.end(),
                                [](const TableColumn& c) { return c.name == "c_renamed"; });
    ASSERT_NE(renamed, last->columns.end());
    if (!serial) {
      EXPECT_FALSE(renamed->is_nullable);
    }
    if (s.keeps_comments) {
      EXPECT_EQ(renamed->comment, OptText("unit price"));
    }
  }
}

}  // namespace kavrin::testing
