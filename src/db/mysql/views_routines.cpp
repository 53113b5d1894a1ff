/*
 * Reads the source of views and routines with SHOW CREATE and saves edited source back. Both save
 * methods first fetch the current definition through the matching get method, then open a session
 * and run the new text, keeping the fetched one as a backup for a failed save. A view is saved by
 * one statement, while a routine is dropped and created again, so only the routine path has a
 * moment when the object is missing.
 */
#include <fmt/format.h>

#include "common/text.hpp"
#include "db/mysql/backend.hpp"
#include "db/mysql/table_sql.hpp"
#include "db/view_source.hpp"

namespace kavrin::mysql {

namespace {

// The source text of a SHOW CREATE answer: the column at `index`, else the named one.
std::string source_text(const TextResult& result, size_t index, std::string_view name) {
  // front() needs at least one row; both callers return an error on an empty answer before they
  // call this.
  const auto& row = result.rows.front();
  // The position is tried first and the column name only when that cell is missing or NULL. If
  // both fail the result is an empty string, not an error.
  if (index < row.size() && row[index]) return text::lossy_utf8(*row[index]);
  if (auto named = result.column(name); named && *named < row.size() && row[*named]) {
    return text::lossy_utf8(*row[*named]);
  }
  return {};
}

// The comparison ignores case. The callers treat every other type as a function.
bool is_procedure(std::string_view routine_type) { return text::to_lower(routine_type) == "procedure"; }

// The one statement that saves a view: a CREATE VIEW made to replace the existing view, an ALTER
// VIEW as written, a bare query as the view's new definition; anything else is refused.
Result<std::string> view_save_statement(const ViewDefinition& view) {
  const ViewSource source = read_view_source(view.definition, DbType::MySQL);
  switch (source.kind) {
    case ViewSource::Kind::Query:
      // For the query SELECT 1, the name v and the schema shop without a catalog, this gives
      // CREATE OR REPLACE VIEW `shop`.`v` AS, then SELECT 1 on the next line.
      return "CREATE OR REPLACE VIEW " + object_reference(view.name, view.catalog, view.schema) + " AS\n" +
             view.definition;
    case ViewSource::Kind::CreateView: {
      std::string statement = view.definition;
      // 6 is the length of the word CREATE, which starts at create_at. "CREATE VIEW v AS SELECT 1"
      // becomes "CREATE OR REPLACE VIEW v AS SELECT 1", and text before or after the word stays as
      // written. A statement that already replaces is left alone, as a second OR REPLACE would be
      // a syntax error.
      if (!source.replaces) statement.replace(source.create_at, 6, "CREATE OR REPLACE");
      return statement;
    }
    case ViewSource::Kind::AlterView: return view.definition;
    case ViewSource::Kind::CreateOther:
    case ViewSource::Kind::Other: break;
  }
  return make_error(std::string(kNotAViewDefinition));
}

}  // namespace

Result<ViewDefinition> MySqlDatabase::get_view_definition(std::string_view name, OptText catalog, OptText schema,
                                                          std::stop_token stop) {
  KAVRIN_TRY(session, session_in(catalog, schema, stop));
  KAVRIN_TRY(shown, session.query("SHOW CREATE VIEW " + object_reference(name, catalog, schema), stop));
  if (shown.rows.empty()) return make_error("SHOW CREATE VIEW returned no row");
  // The qualifiers are moved only here, after the session and the statement have used them.
  // Position 1 is where MySQL puts the view's source, after its name.
  return ViewDefinition{std::string(name), source_text(shown, 1, "Create View"), std::move(catalog),
                        std::move(schema)};
}

Status MySqlDatabase::save_view(ViewDefinition definition, std::stop_token stop) {
  // The statement is built before any server work, so a refused text returns without a query being
  // run.
  KAVRIN_TRY(statement, view_save_statement(definition));
  // The result is kept unchecked on purpose: a view that does not exist yet has no definition to
  // read, and it can still be saved.
  auto backup = get_view_definition(definition.name, definition.catalog, definition.schema, stop);
  KAVRIN_TRY(session, session_in(definition.catalog, definition.schema, stop));
  auto saved = session.run(statement, stop);
  if (saved.ok()) return {};
  if (backup.ok()) (void)session.run(backup->definition, stop);
  return make_error("Failed to save view: " + saved.error());
}

Result<RoutineDefinition> MySqlDatabase::get_routine_definition(std::string_view name, std::string_view routine_type,
                                                                OptText catalog, OptText schema,
                                                                std::stop_token stop) {
  const bool procedure = is_procedure(routine_type);
  KAVRIN_TRY(session, session_in(catalog, schema, stop));
  // The keyword is one of two fixed words, whatever routine_type holds. The source is read from
  // position 2 below, because MySQL puts the routine's name and its sql_mode first.
  KAVRIN_TRY(shown, session.query(fmt::format("SHOW CREATE {} {}", procedure ? "PROCEDURE" : "FUNCTION",
                                              object_reference(name, catalog, schema)),
                                  stop));
  if (shown.rows.empty()) return make_error("SHOW CREATE returned no row");
  return RoutineDefinition{std::string(name), std::string(routine_type),
                           source_text(shown, 2, procedure ? "Create Procedure" : "Create Function"),
                           std::move(catalog), std::move(schema)};
}

// MySQL has no CREATE OR REPLACE for procedures and functions, and its DDL commits at once, so a
// rollback cannot bring a dropped routine back. The old source must therefore be read before the
// drop.
Status MySqlDatabase::save_routine(RoutineDefinition definition, std::stop_token stop) {
  auto backup = get_routine_definition(definition.name, definition.routine_type, definition.catalog,
                                       definition.schema, stop);
  KAVRIN_TRY(session, session_in(definition.catalog, definition.schema, stop));
  const std::string drop =
      fmt::format("DROP {} IF EXISTS {}", is_procedure(definition.routine_type) ? "PROCEDURE" : "FUNCTION",
                  object_reference(definition.name, definition.catalog, definition.schema));
  // IF EXISTS lets a new routine pass this step. When the drop itself fails, the method returns
  // before the create, so no restore is needed.
  if (auto dropped = session.run(drop, stop); !dropped.ok()) {
    return make_error("Failed to drop existing routine: " + dropped.error());
  }
  auto created = session.run(definition.definition, stop);
  if (created.ok()) return {};
  // From here on the drop has succeeded and the create has not. The three messages tell the caller
  // whether there was no backup, the restore failed too, or the original is back.
  if (!backup.ok()) return make_error("Failed to create routine and no backup was available: " + created.error());
  auto restored = session.run(backup->definition, stop);
  if (!restored.ok()) {
    return make_error(fmt::format("Failed to create routine: {}. Restoring the original routine also failed: {}",
                                  created.error(), restored.error()));
  }
  return make_error(fmt::format("Failed to create routine: {}. The original routine was restored.", created.error()));
}

}  // namespace kavrin::mysql
