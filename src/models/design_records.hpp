/*
 * Pairs plain data structs with the keys their members go by in JSON. Each struct is followed by a
 * RecordSpec specialization that holds its record name and a compile-time tuple of key and member
 * pointer, so generic code can walk a record without knowing its type. The structs check nothing
 * themselves: which fields belong together is for the code that fills or reads them to keep.
 * Records that contain others come after them, so the inner specialization is already declared
 * when the outer one is used.
 */
#pragma once
// Table designs, view and routine sources, index listings, and the requests
// and answers of import, export, scripts and the AI assistant.

#include "models/records.hpp"

namespace kavrin {

struct TableColumn {
  std::string name;
  std::string data_type;
  bool is_nullable = true;
  bool is_primary_key = false;
  bool is_auto_increment = false;
  // Being SQL and not a value, a string default carries its own quotes: 'new', but
  // CURRENT_TIMESTAMP bare.
  OptText default_value;  // SQL text that follows DEFAULT
  OptText comment;
  // A precision and scale such as "10,2" would not fit a number.
  OptText length;  // "255" or "10,2": always text
  OptText collation;
  // The name the designer loaded the column with; absent for a new column.
  OptText original_name;
  // "VIRTUAL" or "STORED" for a column whose value the server computes (an
  // INSERT may not name it); absent for every other column.
  OptText generated;
};

// The keys are independent of the member names: renaming data_type changes only the pointer, while
// changing "dataType" changes the format both sides must agree on. A member added to the struct
// but not listed here still compiles, and is simply unknown to whatever walks the fields.
template <>
struct RecordSpec<TableColumn> {
  using C = TableColumn;
  static constexpr std::string_view name = "TableColumn";
  // The last two entries go through request_field, not field; keep that difference when adding or
  // moving entries.
  static constexpr auto fields = std::make_tuple(
      field("name", &C::name), field("dataType", &C::data_type), field("isNullable", &C::is_nullable),
      field("isPrimaryKey", &C::is_primary_key), field("isAutoIncrement", &C::is_auto_increment),
      field("defaultValue", &C::default_value), field("comment", &C::comment), field("length", &C::length),
      field("collation", &C::collation), request_field("originalName", &C::original_name),
      request_field("generated", &C::generated));
};

struct TableDefinition {
  std::string name;
  // A vector, so the columns keep their order.
  std::vector<TableColumn> columns;
  // MySQL has one naming level above a table and PostgreSQL two, so either part may be absent.
  OptText catalog;
  OptText schema;
  OptText comment;
  OptText collation;
};

template <>
struct RecordSpec<TableDefinition> {
  using T = TableDefinition;
  static constexpr std::string_view name = "TableDefinition";
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name), field("columns", &T::columns), field("catalog", &T::catalog),
                      field("schema", &T::schema), field("comment", &T::comment), field("collation", &T::collation));
};

struct TableIndex {
  std::string name;
  std::string index_type;  // "PRIMARY", "UNIQUE" or "INDEX"
  std::string method;
  // Order matters in an index over several columns: one on (a, b) serves a search on a alone, one
  // on (b, a) generally does not.
  std::vector<std::string> columns;
};

template <>
struct RecordSpec<TableIndex> {
  static constexpr std::string_view name = "TableIndex";
  static constexpr auto fields =
      std::make_tuple(field("name", &TableIndex::name), field("indexType", &TableIndex::index_type),
                      field("method", &TableIndex::method), field("columns", &TableIndex::columns));
};

struct TableForeignKey {
  std::string name;
  // Matched by position with referenced_columns: {"a", "b"} against {"x", "y"} means a refers to x
  // and b to y. Whoever fills or reorders one list must do the same to the other.
  std::vector<std::string> columns;
  std::string referenced_table;
  std::vector<std::string> referenced_columns;
  std::string on_update;
  std::string on_delete;
};

template <>
struct RecordSpec<TableForeignKey> {
  using F = TableForeignKey;
  static constexpr std::string_view name = "TableForeignKey";
  static constexpr auto fields = std::make_tuple(
      field("name", &F::name), field("columns", &F::columns), field("referencedTable", &F::referenced_table),
      field("referencedColumns", &F::referenced_columns), field("onUpdate", &F::on_update),
      field("onDelete", &F::on_delete));
};

struct TableIndexInfo {
  // Neither list is optional, so a table without indexes or foreign keys is given as empty lists,
  // not as absent ones.
  std::vector<TableIndex> indexes;
  std::vector<TableForeignKey> foreign_keys;
};

template <>
struct RecordSpec<TableIndexInfo> {
  static constexpr std::string_view name = "TableIndexInfo";
  static constexpr auto fields = std::make_tuple(field("indexes", &TableIndexInfo::indexes),
                                                 field("foreignKeys", &TableIndexInfo::foreign_keys));
};

// Catalog and schema are optional, as in TableDefinition; the name and the source text are always
// there, though either may be empty.
struct ViewDefinition {
  std::string name;
  std::string definition;
  OptText catalog;
  OptText schema;
};

template <>
struct RecordSpec<ViewDefinition> {
  static constexpr std::string_view name = "ViewDefinition";
  static constexpr auto fields =
      std::make_tuple(field("name", &ViewDefinition::name), field("definition", &ViewDefinition::definition),
                      field("catalog", &ViewDefinition::catalog), field("schema", &ViewDefinition::schema));
};

// The layout of ViewDefinition with a routine_type added, which is free text here: no set of
// values is enforced.
struct RoutineDefinition {
  std::string name;
  std::string routine_type;
  std::string definition;
  OptText catalog;
  OptText schema;
};

template <>
struct RecordSpec<RoutineDefinition> {
  using R = RoutineDefinition;
  static constexpr std::string_view name = "RoutineDefinition";
  static constexpr auto fields =
      std::make_tuple(field("name", &R::name), field("routineType", &R::routine_type),
                      field("definition", &R::definition), field("catalog", &R::catalog), field("schema", &R::schema));
};

struct ScriptInfo {
  std::string name;
  std::string path;
  OptText database;
  OptText schema;
  // Both times are text whose form the type does not fix, so code that compares or sorts them
  // depends on how they were written.
  std::string created_at;
  std::string modified_at;
};

template <>
struct RecordSpec<ScriptInfo> {
  using S = ScriptInfo;
  static constexpr std::string_view name = "ScriptInfo";
  static constexpr auto fields =
      std::make_tuple(field("name", &S::name), field("path", &S::path), field("database", &S::database),
                      field("schema", &S::schema), field("createdAt", &S::created_at),
                      field("modifiedAt", &S::modified_at));
};

struct FilePreview {
  std::vector<std::string> columns;
  // Cells are plain strings without a null, so an empty cell and a missing one look alike. A row's
  // length is not tied to that of `columns`; check it before indexing one by the other.
  std::vector<std::vector<std::string>> rows;
  // Absent and empty are different states: no list of sheets at all, or a list with none in it.
  std::optional<std::vector<std::string>> sheets;
};

template <>
struct RecordSpec<FilePreview> {
  static constexpr std::string_view name = "FilePreview";
  static constexpr auto fields = std::make_tuple(field("columns", &FilePreview::columns),
                                                 field("rows", &FilePreview::rows), field("sheets", &FilePreview::sheets));
};

struct AiSqlResult {
  std::string sql;
  // The counts start at 0, so one that was never filled in cannot be told from a real zero.
  uint32_t tokens_in = 0;
  uint32_t tokens_out = 0;
  uint64_t time_ms = 0;
  std::string model;
  uint32_t table_count = 0;
};

template <>
struct RecordSpec<AiSqlResult> {
  using A = AiSqlResult;
  static constexpr std::string_view name = "AiSqlResult";
  static constexpr auto fields =
      std::make_tuple(field("sql", &A::sql), field("tokensIn", &A::tokens_in), field("tokensOut", &A::tokens_out),
                      field("timeMs", &A::time_ms), field("model", &A::model), field("tableCount", &A::table_count));
};

// One flat record for all kinds of source, so the fields that only some of them need are optional.
// Nothing here ties them to source_type: a "table" export without source_name can be built, and
// the reader has to test for presence before use.
struct ExportConfig {
  std::string connection_id;
  std::string source_type;  // "table", "current", "multi", anything else: a query
  OptText source_name;
  OptText catalog;
  OptText schema;
  OptText query;
  // Elements are arbitrary JSON, so the shape of a row is not guaranteed by the type.
  std::optional<std::vector<Json>> data;
  std::string output_format;  // "excel", "csv" or "sql"
  std::string output_path;
  std::optional<std::vector<std::string>> columns;
  std::optional<std::vector<std::string>> source_tables;
};

template <>
struct RecordSpec<ExportConfig> {
  using E = ExportConfig;
  static constexpr std::string_view name = "ExportConfig";
  static constexpr auto fields = std::make_tuple(
      field("connectionId", &E::connection_id), field("sourceType", &E::source_type),
      field("sourceName", &E::source_name), field("catalog", &E::catalog), field("schema", &E::schema),
      field("query", &E::query), field("data", &E::data), field("outputFormat", &E::output_format),
      field("outputPath", &E::output_path), field("columns", &E::columns), field("sourceTables", &E::source_tables));
};

struct ImportConfig {
  std::string connection_id;
  std::string file_path;
  std::string target_table;
  OptText catalog;
  OptText schema;
  // Keyed by the file's column, so one file column has a single target, while two file columns can
  // name the same table column without the map noticing.
  TextMap column_mappings;  // file column key -> table column ("" = not imported)
  TextMap column_types;
  OptText sheet_name;
  bool has_header = false;
  OptText delimiter;
};

template <>
struct RecordSpec<ImportConfig> {
  using I = ImportConfig;
  static constexpr std::string_view name = "ImportConfig";
  static constexpr auto fields = std::make_tuple(
      field("connectionId", &I::connection_id), field("filePath", &I::file_path),
      field("targetTable", &I::target_table), field("catalog", &I::catalog), field("schema", &I::schema),
      field("columnMappings", &I::column_mappings), field("columnTypes", &I::column_types),
      field("sheetName", &I::sheet_name), field("hasHeader", &I::has_header), field("delimiter", &I::delimiter));
};

// Carries no column mappings or types, unlike ImportConfig, which describes a single target table
// in detail.
struct SheetMapping {
  std::string sheet_name;
  std::string target_table;
};

template <>
struct RecordSpec<SheetMapping> {
  static constexpr std::string_view name = "SheetMapping";
  static constexpr auto fields = std::make_tuple(field("sheetName", &SheetMapping::sheet_name),
                                                 field("targetTable", &SheetMapping::target_table));
};

struct MultiSheetImportConfig {
  std::string connection_id;
  std::string file_path;
  OptText catalog;
  OptText schema;
  // A list, not a map: it keeps its order and does not rule out the same sheet or table appearing
  // twice.
  std::vector<SheetMapping> sheet_mappings;
  // One setting for the whole workbook; a SheetMapping has no flag of its own to differ from it.
  bool has_header = false;
};

template <>
struct RecordSpec<MultiSheetImportConfig> {
  using M = MultiSheetImportConfig;
  static constexpr std::string_view name = "MultiSheetImportConfig";
  static constexpr auto fields = std::make_tuple(
      field("connectionId", &M::connection_id), field("filePath", &M::file_path), field("catalog", &M::catalog),
      field("schema", &M::schema), field("sheetMappings", &M::sheet_mappings), field("hasHeader", &M::has_header));
};

}  // namespace kavrin
