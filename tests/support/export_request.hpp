#pragma once
// Export requests as the export tests make them: a table of the open
// connection "c", or a stashed result exported as the result on screen.

#include <memory>
#include <string>
#include <vector>

#include "db_manager/db_manager.hpp"
#include "fakes/fake_database.hpp"

namespace kavrin::testing {

inline ExportConfig table_export(const std::string& table, const std::string& format, const std::string& path) {
  ExportConfig e;
  e.connection_id = "c";
  e.source_type = "table";
  e.source_name = table;
  e.output_format = format;
  e.output_path = path;
  return e;
}

// A result of one row whose keys are its columns, of the types given.
inline QueryResult one_row_result(const std::vector<std::string>& types, const Json& row) {
  QueryResult r;
  for (auto it = row.begin(); it != row.end(); ++it) r.columns.push_back(it.key());
  r.column_types = types;
  r.rows.set_json_rows({row});
  return r;
}

// `stash` exported as the result on screen (`e` gives the format, the path and
// the rest) through a connection of `kind` that is only looked up: its kind
// names the dialect.
inline Status export_stashed(DbType kind, QueryResult stash, ExportConfig e) {
  DbManager db([](const ConnectionConfig&) -> Result<OpenedBackend> {
    return OpenedBackend{std::make_shared<FakeDatabase>(), "fake"};
  });
  ConnectionConfig config;
  config.id = "c";
  config.db_type = kind;
  KAVRIN_CHECK(db.connect(config));
  db.set_export_data(std::move(stash));
  e.connection_id = "c";
  e.source_type = "current";
  return db.perform_export(e);
}

}  // namespace kavrin::testing
