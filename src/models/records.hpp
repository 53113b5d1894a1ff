/*
 * Declares the plain data records together with the specializations that tie them to JSON. Each
 * RecordSpec pairs JSON keys with member pointers, so a record's struct and its field tuple must
 * change together. DbType and Rows have a Codec of their own instead, since one is written as a
 * name and the other needs its parent's column names. Unset optional members stay distinct from
 * empty, zero or false ones.
 */
#pragma once
// The records exchanged across the system: connections, settings, schema
// listings and statement results.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/record_io.hpp"
#include "models/rows.hpp"

namespace kavrin {

using OptText = std::optional<std::string>;

// ---- DbType -------------------------------------------------------------

enum class DbType { MySQL, PostgreSQL, SQLServer, SQLite, Oracle, MongoDB };

// Must list every enumerator, because parsing and the error text walk this array: a type missing
// here could still be written but never read back. When adding one, raise the size too; a size
// larger than the list would fill the rest with value 0, which is MySQL.
inline constexpr std::array<DbType, 6> kAllDbTypes = {DbType::MySQL,  DbType::PostgreSQL, DbType::SQLServer,
                                                     DbType::SQLite, DbType::Oracle,     DbType::MongoDB};

// "mySQL", "postgreSQL", ... as written in JSON.
std::string_view db_type_json_text(DbType t);
// "MySQL", "PostgreSQL", "SQLServer", ...: the dialect name in texts.
std::string_view db_type_display_name(DbType t);
// Gives nullopt for text that is no JSON spelling; display names are not accepted unless both
// spellings agree.
std::optional<DbType> db_type_from_json_text(std::string_view text);

// Both read overloads forward to one template, so a parsed document and a text reference follow
// the same rules and give the same errors.
template <>
struct Codec<DbType> {
  static Status read(const json_read::DomNode& n, DbType& out) { return read_any(n, out); }
  static Status read(const json_read::TextRef& n, DbType& out) { return read_any(n, out); }
  static void write(JsonWriter& w, DbType v) { w.string(db_type_json_text(v)); }

 private:
  // Defined in records.cpp and instantiated there for DomNode and TextRef only; another node type
  // needs its own instantiation line.
  template <class N>
  static Status read_any(const N& n, DbType& out);
};

// ---- ConnectionConfig ---------------------------------------------------

struct ConnectionConfig {
  std::string id;
  std::string name;
  DbType db_type = DbType::MySQL;
  std::string host;  // the database file's path for SQLite
  // Holds 0 to 65535; 0 is the value before a port is set.
  uint16_t port = 0;
  std::string user;
  OptText password;  // a secret
  OptText database;
  OptText ssl_mode;
  OptText server_version;
  OptText group;
  OptText environment;
};

// Keys are camelCase where members are snake_case, so the key is spelled out for each one. A
// member added to the struct but not to this tuple takes no part in the record's JSON.
template <>
struct RecordSpec<ConnectionConfig> {
  static constexpr std::string_view name = "ConnectionConfig";
  static constexpr auto fields = std::make_tuple(
      field("id", &ConnectionConfig::id), field("name", &ConnectionConfig::name),
      field("dbType", &ConnectionConfig::db_type), field("host", &ConnectionConfig::host),
      field("port", &ConnectionConfig::port), field("user", &ConnectionConfig::user),
      field("password", &ConnectionConfig::password), field("database", &ConnectionConfig::database),
      field("sslMode", &ConnectionConfig::ssl_mode), field("serverVersion", &ConnectionConfig::server_version),
      field("group", &ConnectionConfig::group), field("environment", &ConnectionConfig::environment));
};

// ---- AppSettings --------------------------------------------------------

struct AppSettings {
  // Every setting is optional, so "not set" can be told from a real 0, false or empty text; code
  // that uses a setting has to choose its own default.
  OptText app_data_path;
  std::optional<uint32_t> schema_cache_ttl;  // minutes
  OptText ai_mode;
  OptText ollama_url;
  OptText ollama_model;
  OptText cloud_provider;
  OptText cloud_api_key;  // a secret
  OptText cloud_model;
  OptText cloud_base_url;
  OptText ai_exclude_patterns;
  OptText oracle_lib_dir;
  // Limits and their enable flags are separate members, so a limit can keep its number while its
  // flag is false or unset.
  std::optional<uint32_t> history_max_total;
  std::optional<uint32_t> history_max_per_connection;
  std::optional<uint32_t> history_max_lifetime_days;
  std::optional<uint32_t> history_max_lifetime_hours;
  std::optional<uint32_t> history_max_lifetime_minutes;
  std::optional<bool> enable_history_retention_total;
  std::optional<bool> enable_history_retention_per_connection;
  std::optional<bool> enable_history_retention_lifetime;
};

template <>
struct RecordSpec<AppSettings> {
  using S = AppSettings;
  static constexpr std::string_view name = "AppSettings";
  static constexpr auto fields = std::make_tuple(
      field("appDataPath", &S::app_data_path), field("schemaCacheTtl", &S::schema_cache_ttl),
      field("aiMode", &S::ai_mode), field("ollamaUrl", &S::ollama_url), field("ollamaModel", &S::ollama_model),
      field("cloudProvider", &S::cloud_provider), field("cloudApiKey", &S::cloud_api_key),
      field("cloudModel", &S::cloud_model), field("cloudBaseUrl", &S::cloud_base_url),
      field("aiExcludePatterns", &S::ai_exclude_patterns), field("oracleLibDir", &S::oracle_lib_dir),
      field("historyMaxTotal", &S::history_max_total),
      field("historyMaxPerConnection", &S::history_max_per_connection),
      field("historyMaxLifetimeDays", &S::history_max_lifetime_days),
      field("historyMaxLifetimeHours", &S::history_max_lifetime_hours),
      field("historyMaxLifetimeMinutes", &S::history_max_lifetime_minutes),
      field("enableHistoryRetentionTotal", &S::enable_history_retention_total),
      field("enableHistoryRetentionPerConnection", &S::enable_history_retention_per_connection),
      field("enableHistoryRetentionLifetime", &S::enable_history_retention_lifetime));
};

// ---- DbObject, ColumnInfo -------------------------------------------------

struct ColumnInfo {
  std::string name;
  std::string data_type;
};

template <>
struct RecordSpec<ColumnInfo> {
  static constexpr std::string_view name = "ColumnInfo";
  // The snake_case name is handed over as a third argument, beside the camelCase key; DbObject
  // does the same for its object type.
  static constexpr auto fields =
      std::make_tuple(field("name", &ColumnInfo::name), field("dataType", &ColumnInfo::data_type, "data_type"));
};

struct DbObject {
  std::string name;
  std::string object_type;  // "table", "view", "procedure", "function", "collection"
  OptText schema;
  OptText catalog;
  OptText description;
  OptText parent;
  // Unset and empty differ: unset says nothing about the columns, while an empty list says there
  // are none.
  std::optional<std::vector<ColumnInfo>> columns;
};

template <>
struct RecordSpec<DbObject> {
  static constexpr std::string_view name = "DbObject";
  static constexpr auto fields = std::make_tuple(
      field("name", &DbObject::name), field("objectType", &DbObject::object_type, "object_type"),
      field("schema", &DbObject::schema), field("catalog", &DbObject::catalog),
      field("description", &DbObject::description), field("parent", &DbObject::parent),
      field("columns", &DbObject::columns));
};

// ---- QueryResult ----------------------------------------------------------

struct QueryResult {
  // Names by position. Rows held as cells carry no names, so writing them needs this list, and its
  // order must match the order in which the cells were pushed. A name may repeat; the last of the
  // equal columns then gives the value.
  std::vector<std::string> columns;
  std::vector<std::string> column_types;
  Rows rows;
  uint64_t affected_rows = 0;
  Millis128 execution_time_ms;
  std::vector<std::string> primary_keys;
  OptText table_name;
  // Notes for the user about the statement, beside its rows; the key is left
  // out when there are none.
  std::optional<std::vector<std::string>> messages;
};

// Replaces the usual write with write_in, which also receives the enclosing QueryResult, because
// cells can become JSON objects only with its column names. Reading needs no names: the decoded
// objects are kept as they are, so rows that were read are held as JSON and not as cells.
template <>
struct Codec<Rows> {
  template <class N>
  static Status read(const N& n, Rows& out) {
    // Decoded into a local first, so `out` takes its new rows only once the whole array has been
    // read.
    std::vector<Json> rows;
    KAVRIN_CHECK(Codec<std::vector<Json>>::read(n, rows));
    out.set_json_rows(std::move(rows));
    return {};
  }
  static void write_in(JsonWriter& w, const Rows& rows, const QueryResult& parent) { rows.write(w, parent.columns); }
};

// write_result_tail in row_frames.cpp writes the members from affectedRows on by hand, in this
// order; a key added, renamed or moved here must be changed there as well. `messages` uses
// request_field because its key is left out when unset, whereas tableName is listed as a plain
// field.
template <>
struct RecordSpec<QueryResult> {
  using Q = QueryResult;
  static constexpr std::string_view name = "QueryResult";
  static constexpr auto fields = std::make_tuple(
      field("columns", &Q::columns), field("columnTypes", &Q::column_types), field("rows", &Q::rows),
      field("affectedRows", &Q::affected_rows), field("executionTimeMs", &Q::execution_time_ms),
      field("primaryKeys", &Q::primary_keys), field("tableName", &Q::table_name),
      request_field("messages", &Q::messages));
};

// ---- RowEditResult --------------------------------------------------------

struct RowEditResult {
  uint64_t affected_rows = 0;
  std::string query;  // display copy of the statement
};

template <>
struct RecordSpec<RowEditResult> {
  static constexpr std::string_view name = "RowEditResult";
  static constexpr auto fields =
      std::make_tuple(field("affectedRows", &RowEditResult::affected_rows), field("query", &RowEditResult::query));
};

}  // namespace kavrin
