/*
 * Builds column and table records from plain arguments, so a test can write a whole table as one
 * nested expression: col makes each column and table takes the list.
 */
#pragma once
// Table designer records for the SQL Server DDL tests.

#include <string>
#include <utility>
#include <vector>

#include "models/design_records.hpp"

namespace kavrin::sqlserver::testing {

// The flags are independent: pk as true leaves is_nullable true unless nullable is passed as false
// as well.
inline TableColumn col(std::string name, std::string type, OptText length = {}, bool nullable = true,
                       bool pk = false, bool identity = false, OptText default_value = {}) {
  TableColumn c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.length = std::move(length);
  c.is_nullable = nullable;
  c.is_primary_key = pk;
  c.is_auto_increment = identity;
  c.default_value = std::move(default_value);
  return c;
}

inline TableDefinition table(std::string name, std::vector<TableColumn> columns, OptText schema = {}) {
  TableDefinition d;
  d.name = std::move(name);
  d.columns = std::move(columns);
  d.schema = std::move(schema);
  return d;
}

}  // namespace kavrin::sqlserver::testing
