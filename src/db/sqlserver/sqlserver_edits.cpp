// Row edits, table DDL, and view and routine sources.
#include <fmt/format.h>

#include "db/sqlserver/sqlserver_database.hpp"
#include "db/sqlserver/sqlserver_ddl.hpp"

namespace kavrin::sqlserver {

namespace {

class NoResults final : public TdsResultSink {
 public:
  void on_columns(const std::vector<TdsColumn>&) override {}
  void on_row(const std::vector<TdsColumn>&, const TdsRow&) override {}
};

std::string first_definition(const QueryResult& r) {
  if (r.rows.empty()) return "";
  for (size_t c = 0; c < r.columns.size(); ++c) {
    if (r.columns[c] != "Definition") continue;
    if (auto* s = std::get_if<std::string>(&r.rows.cell(0, c))) return *s;
    break;
  }
  return "";
}

}  // namespace

Result<RowEditResult> SqlServerDatabase::insert_row(std::string_view table, ValueMap row, OptText catalog,
                                                    OptText schema, std::stop_token stop) {
  std::string statement = build_insert_statement(table, row, catalog, schema);
  KAVRIN_TRY(affected, run_write(statement, catalog, std::move(stop)));
  return RowEditResult{affected, std::move(statement)};
}

Result<RowEditResult> SqlServerDatabase::update_row(std::string_view table, ValueMap primary_keys,
                                                    std::string_view column, Json value, OptText catalog,
                                                    OptText schema, std::stop_token stop) {
  // Without a key the UPDATE would have no WHERE and change every row.
  if (primary_keys.empty()) return make_error("Cannot update a row without primary key values");
  std::string statement = build_update_statement(table, primary_keys, column, value, catalog, schema);
  KAVRIN_TRY(affected, run_write(statement, catalog, std::move(stop)));
  return RowEditResult{affected, std::move(statement)};
}

Status SqlServerDatabase::create_table(TableDefinition definition, std::stop_token stop) {
  KAVRIN_TRY(affected, run_write(get_create_table_sql(definition), definition.catalog, std::move(stop)));
  (void)affected;
  return {};
}

Status SqlServerDatabase::alter_table(TableDefinition old_definition, TableDefinition new_definition,
                                      std::stop_token stop) {
  auto statements = build_alter_statements(old_definition, new_definition);
  if (statements.empty()) return {};
  KAVRIN_TRY(held, hold(stop));
  KAVRIN_CHECK(switch_for_write(held.client(), new_definition.catalog, stop));
  for (const auto& statement : statements) {
    NoResults sink;
    Status st = held.client().execute(statement, sink, stop);
    if (!st.ok()) {
      if (st.error() == kQueryCancelledText) return st;
      return make_error(fmt::format("Failed: {}\nError: {}", statement, st.error()));
    }
  }
  return {};
}

Result<std::string> SqlServerDatabase::generate_table_sql(std::optional<TableDefinition> old_definition,
                                                          TableDefinition new_definition, std::stop_token) {
  return generate_table_sql_text(old_definition, new_definition);
}

Result<ViewDefinition> SqlServerDatabase::get_view_definition(std::string_view name, OptText catalog, OptText schema,
                                                              std::stop_token stop) {
  std::string schema_name = schema ? *schema : std::string(kDefaultSchema);
  KAVRIN_TRY(result, execute_query(object_definition_query(schema_name, name), std::nullopt, catalog, std::nullopt,
                                   std::move(stop)));
  return ViewDefinition{std::string(name), first_definition(result), std::nullopt, schema_name};
}

Result<RoutineDefinition> SqlServerDatabase::get_routine_definition(std::string_view name,
                                                                    std::string_view routine_type, OptText catalog,
                                                                    OptText schema, std::stop_token stop) {
  std::string schema_name = schema ? *schema : std::string(kDefaultSchema);
  KAVRIN_TRY(result, execute_query(object_definition_query(schema_name, name), std::nullopt, catalog, std::nullopt,
                                   std::move(stop)));
  return RoutineDefinition{std::string(name), std::string(routine_type), first_definition(result), std::nullopt,
                           schema_name};
}

Status SqlServerDatabase::save_view(ViewDefinition definition, std::stop_token stop) {
  std::string statement = build_create_or_alter(definition.definition, "VIEW", definition.schema, definition.name);
  KAVRIN_TRY(affected, run_write(statement, definition.catalog, std::move(stop)));
  (void)affected;
  return {};
}

Status SqlServerDatabase::save_routine(RoutineDefinition definition, std::stop_token stop) {
  std::string statement =
      build_create_or_alter(definition.definition, definition.routine_type, definition.schema, definition.name);
  KAVRIN_TRY(affected, run_write(statement, definition.catalog, std::move(stop)));
  (void)affected;
  return {};
}

}  // namespace kavrin::sqlserver
