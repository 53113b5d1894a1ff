#pragma once
// The texts the table designer and the grid edits are turned into: bound
// values, column clauses, CREATE TABLE and the ALTER TABLE list. Nothing here
// talks to a server.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/design_records.hpp"
#include "models/records.hpp"

namespace kavrin::mysql {

// The text a JSON value is bound as: null gives none, a string itself, any
// other value its compact JSON text without double quotes at either end.
std::optional<std::string> val_to_opt_string(const Json& value);

// "`cat`.`name`" with a catalog (present counts, even empty), else "`schema`.`name`", else "`name`".
std::string object_reference(std::string_view name, const OptText& catalog, const OptText& schema);

// "`name` type(length) [attributes] [NOT NULL] [AUTO_INCREMENT] [DEFAULT d] [COMMENT 'c']", with the
// designer's SERIAL and BIGSERIAL in MySQL's words and a length only for a type that takes one. Trailing
// attributes of the type ("int unsigned") follow the length, so the clause stays valid.
std::string column_clause(const TableColumn& column);

std::string get_create_table_sql(const TableDefinition& definition);
std::vector<std::string> get_alter_table_sql(const TableDefinition& old_definition,
                                             const TableDefinition& new_definition);

}  // namespace kavrin::mysql
