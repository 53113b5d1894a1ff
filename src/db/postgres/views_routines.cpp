// The sources of views and routines: read back from the catalog, saved by running the edited text.

#include <fmt/format.h>

#include "db/postgres/postgres_database.hpp"
#include "db/utils.hpp"
#include "db/view_source.hpp"

namespace kavrin::db::postgres {

namespace {

// Copies the first field of the first row, so the text outlives the result. NULL and a result
// without columns both give an empty string; callers run one_row first so that a missing row
// becomes an error instead.
std::string first_cell_text(const PGresult* r) {
  auto* res = const_cast<PGresult*>(r);
  if (PQnfields(res) < 1 || PQgetisnull(res, 0, 0)) return {};
  return std::string(PQgetvalue(res, 0, 0), static_cast<size_t>(PQgetlength(res, 0, 0)));
}

// The driver's text for a read that was to give exactly one row.
Status one_row(const PGresult* r) {
  // A query that matches nothing still succeeds, so the row count is what tells a missing object
  // from a found one.
  const int n = PQntuples(const_cast<PGresult*>(r));
  if (n == 0) return make_error("no rows returned by a query that expected to return at least one row");
  return {};
}

}  // namespace

Result<ViewDefinition> PostgreSqlDatabase::get_view_definition(std::string_view name, OptText catalog, OptText schema,
                                                               std::stop_token stop) {
  const std::string schema_used = schema_or_public(schema);
  // The cast to regclass parses its input as an identifier and folds unquoted letters to lower
  // case, so a view named Sales is found only when quoted. The same text then heads the returned
  // statement.
  const std::string qualified = quote_double(schema_used) + "." + quote_double(name);
  KAVRIN_TRY(conn, acquire(stop));
  KAVRIN_TRY(r, conn->query("SELECT pg_get_viewdef($1::regclass, true)", {qualified}, stop));
  KAVRIN_CHECK(one_row(r.get()));
  // pg_get_viewdef gives only the query behind the view, so the header is put in front to make a
  // statement that can be run. The schema returned is the one used, even when the caller gave
  // none.
  return ViewDefinition{std::string(name), fmt::format("CREATE OR REPLACE VIEW {} AS\n{}", qualified, first_cell_text(r.get())),
                        std::move(catalog), schema_used};
}

Result<RoutineDefinition> PostgreSqlDatabase::get_routine_definition(std::string_view name,
                                                                     std::string_view routine_type, OptText catalog,
                                                                     OptText schema, std::stop_token stop) {
  // The names stay unquoted here: they are compared as plain text with the catalog's columns, and
  // quotes would become part of the value.
  const std::string schema_used = schema_or_public(schema);
  KAVRIN_TRY(conn, acquire(stop));
  KAVRIN_TRY(r, conn->query("SELECT pg_get_functiondef(p.oid) FROM pg_catalog.pg_proc p "
                            "JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
                            "WHERE p.proname = $1::text AND n.nspname = $2::text",
                            {std::string(name), schema_used}, stop));
  KAVRIN_CHECK(one_row(r.get()));
  // pg_get_functiondef already returns a whole CREATE OR REPLACE statement, so no header is added.
  // The routine type is only passed through and does not narrow the search.
  return RoutineDefinition{std::string(name), std::string(routine_type), first_cell_text(r.get()), std::move(catalog),
                           schema_used};
}

Status PostgreSqlDatabase::save_source(const std::string& definition, const OptText& schema,
                                       std::string_view failure_prefix, const std::stop_token& stop) {
  KAVRIN_TRY(conn, acquire(stop));
  // Must come before the statement and on the same connection, since unqualified names in the
  // definition are resolved through that session's schema.
  Status switched = use_schema(*conn, schema, stop);
  if (!switched.ok()) return make_error(fmt::format("Failed to set schema context: {}", switched.error()));
  auto saved = conn->execute(definition, {}, stop);
  if (!saved.ok()) return make_error(fmt::format("{}: {}", failure_prefix, saved.error()));
  return {};
}

// A CREATE or ALTER VIEW statement runs as written; a bare query becomes the view's new definition;
// anything else is refused before it can run.
Status PostgreSqlDatabase::save_view(ViewDefinition definition, std::stop_token stop) {
  std::string statement;
  switch (read_view_source(definition.definition, DbType::PostgreSQL).kind) {
    case ViewSource::Kind::Query:
      // Only a bare query takes its target from the record: SELECT 1 for view v in public is run
      // under a header naming that view. In a full statement the name written in the text decides.
      statement = "CREATE OR REPLACE VIEW " + quote_double(schema_or_public(definition.schema)) + "." +
                  quote_double(definition.name) + " AS\n" + definition.definition;
      break;
    case ViewSource::Kind::CreateView:
    case ViewSource::Kind::AlterView: statement = definition.definition; break;
    case ViewSource::Kind::CreateOther:
    case ViewSource::Kind::Other: return make_error(std::string(kNotAViewDefinition));
  }
  return save_source(statement, definition.schema, "Failed to save view", stop);
}

Status PostgreSqlDatabase::save_routine(RoutineDefinition definition, std::stop_token stop) {
  return save_source(definition.definition, definition.schema, "Failed to save routine", stop);
}

}  // namespace kavrin::db::postgres
