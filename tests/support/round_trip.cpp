/*
 * Takes the row as JSON once, then makes two updates per non-null cell. Each writes back what is
 * already there, so the key stays valid for the next column. A failed call ends the walk, while a
 * wrong row count lets the other columns run.
 */
#include "support/round_trip.hpp"

#include <gtest/gtest.h>

namespace kavrin::testing {

void expect_cells_round_trip(Database& db, const std::string& table, const QueryResult& read, size_t row,
                             const std::string& key_column, const OptText& catalog, const OptText& schema) {
  ASSERT_LT(row, read.rows.size());
  // As the page holds it: the JSON of each cell.
  const Json values = read.rows.row_json(row, read.columns);
  ASSERT_TRUE(values.contains(key_column)) << values.dump();
  const Json key = values[key_column];
  for (const auto& [column, value] : values.items()) {
    if (value.is_null()) continue;  // "= NULL" matches no row: a NULL is never a key
    SCOPED_TRACE("column " + column + " = " + value.dump());
    auto as_value = db.update_row(table, ValueMap{{key_column, key}}, column, value, catalog, schema, {});
    ASSERT_TRUE(as_value.ok()) << "as the new value: " << as_value.error();
    EXPECT_EQ(as_value->affected_rows, 1u) << as_value->query;
    // Needs a value found in no other row of the table: if two rows held 5, this would change
    // both.
    auto as_key = db.update_row(table, ValueMap{{column, value}}, key_column, key, catalog, schema, {});
    ASSERT_TRUE(as_key.ok()) << "as the key: " << as_key.error();
    EXPECT_EQ(as_key->affected_rows, 1u) << as_key->query;
  }
}

}  // namespace kavrin::testing
