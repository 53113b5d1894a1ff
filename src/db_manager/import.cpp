// The single-sheet and CSV import: table check and creation, then every row
// of the source through one inserter, each row counted on its own.

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "db_manager/db_manager.hpp"
#include "db_manager/import_source.hpp"
#include "platform/spreadsheet/csv_reader.hpp"

namespace kavrin {
namespace {

// A position key: decimal digits with at most one leading "+", fitting 64 bits.
std::optional<uint64_t> position_key(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
  if (ec != std::errc()) return std::nullopt;
  return n;
}

struct Mapping {
  std::string key;
  std::string target;
};

// The mapping entries that import something, in the file's column order
// (header keys by their header position, position keys by number); keys that
// name no column come last, by name.
std::vector<Mapping> used_mappings(const ImportConfig& config, const ImportSource* source) {
  std::vector<Mapping> out;
  for (const auto& [key, target] : config.column_mappings) {
    if (!target.empty()) out.push_back({key, target});
  }
  auto order = [&](const std::string& key) -> std::optional<uint64_t> {
    if (!config.has_header) return position_key(key);
    if (!source) return std::nullopt;
    const auto& header = source->first_row();
    auto it = std::find(header.begin(), header.end(), key);
    if (it == header.end()) return std::nullopt;
    return static_cast<uint64_t>(it - header.begin());
  };
  std::sort(out.begin(), out.end(), [&](const Mapping& a, const Mapping& b) {
    auto pa = order(a.key), pb = order(b.key);
    if (pa && pb && *pa != *pb) return *pa < *pb;
    if (pa.has_value() != pb.has_value()) return pa.has_value();
    return a.key < b.key;
  });
  return out;
}

// Where each target column takes its value from, for every row alike.
struct ColumnPlan {
  std::vector<std::string> columns;
  std::vector<size_t> positions;
};

ColumnPlan plan_columns(const std::vector<Mapping>& mappings, const ImportSource& source, bool has_header) {
  ColumnPlan plan;
  for (const auto& m : mappings) {
    std::optional<size_t> position;
    if (has_header) {
      const auto& header = source.first_row();
      if (auto it = std::find(header.begin(), header.end(), m.key); it != header.end()) {
        position = static_cast<size_t>(it - header.begin());
      }
    } else if (auto p = position_key(m.key); p && *p < source.width()) {
      position = static_cast<size_t>(*p);
    }
    if (!position) continue;
    // Two entries with one target fill one column; the later one wins.
    auto same = std::find(plan.columns.begin(), plan.columns.end(), m.target);
    if (same != plan.columns.end()) {
      plan.positions[static_cast<size_t>(same - plan.columns.begin())] = *position;
    } else {
      plan.columns.push_back(m.target);
      plan.positions.push_back(*position);
    }
  }
  return plan;
}

// Opens the file by its extension; no source (zero rows) for other types.
Result<std::unique_ptr<ImportSource>> open_import_source(const ImportConfig& config) {
  const std::string extension = sheet::file_extension(config.file_path);
  if (extension == "xlsx" || extension == "xls" || extension == "ods") {
    KAVRIN_TRY(book, sheet::open_workbook(config.file_path));
    return open_sheet_source(std::shared_ptr<sheet::Workbook>(std::move(book)), config.sheet_name);
  }
  if (extension == "csv") {
    KAVRIN_TRY(delimiter, sheet::csv_delimiter(config.delimiter));
    return open_csv_source(config.file_path, delimiter);
  }
  return std::unique_ptr<ImportSource>();
}

}  // namespace

Status DbManager::perform_import(const ImportConfig& config, const ImportProgressFn& on_progress) {
  KAVRIN_TRY(db, lookup(config.connection_id));
  const std::string& table = config.target_table;
  ImportLog log(true);
  auto report = [&](const std::string& message, uint64_t current = 0, uint64_t total = 0, uint64_t ok = 0,
                    uint64_t failed = 0) { on_progress(current, total, ok, failed, message, log.copy()); };

  // A refused delimiter is the user's input error: said before anything is created.
  if (sheet::file_extension(config.file_path) == "csv") KAVRIN_CHECK(sheet::csv_delimiter(config.delimiter));

  // The file is read here already, so a new table's columns follow the file's
  // order; a failure to read it still counts only after the table step.
  auto prepared = open_import_source(config);
  const ImportSource* peek = prepared.ok() ? prepared->get() : nullptr;

  log.add(fmt::format("Starting import to table: {}", table));
  report("Initializing...");
  log.add(fmt::format("Checking if table `{}` exists...", table));
  report("Checking table...");

  auto existing = db->get_table_definition(table, config.catalog, config.schema, {});
  if (existing.ok() && !existing->columns.empty()) {
    log.add(fmt::format("Target table `{}` already exists.", table));
  } else {
    log.add(fmt::format("Table `{}` not found. Preparing to create it...", table));
    report("Creating table...");
    TableDefinition definition;
    definition.name = table;
    definition.catalog = config.catalog;
    definition.schema = config.schema;
    for (const auto& m : used_mappings(config, peek)) {
      TableColumn column;
      column.name = m.target;
      auto type = config.column_types.find(m.key);
      column.data_type = type != config.column_types.end() ? type->second : "TEXT";
      column.is_nullable = true;
      definition.columns.push_back(std::move(column));
    }
    if (definition.columns.empty()) {
      const std::string text = "No columns mapped for table creation";
      log.add(fmt::format("Error: {}", text));
      report("Error");
      return make_error(text);
    }
    auto sql = db->generate_table_sql(std::nullopt, definition, {});
    Status created;
    if (sql.ok()) {
      log.add(fmt::format("Generated Create SQL: {}", *sql));
      report("Executing SQL...");
      created = db->create_table(definition, {});
      if (created.ok()) log.add("Table created successfully.");
    } else {
      log.add(fmt::format("SQL Generation Error: {}", sql.error()));
      created = db->create_table(definition, {});
      if (created.ok()) log.add("Table created successfully (via fallback).");
    }
    if (!created.ok()) {
      std::string text = fmt::format("Failed to create table: {}", created.error());
      log.add(text);
      report("Error");
      return make_error(std::move(text));
    }
    report("Table ready");
  }

  log.add("Parsing source file...");
  report("Parsing file...");
  KAVRIN_TRY(source, std::move(prepared));

  const uint64_t skip = source && config.has_header ? 1 : 0;
  const uint64_t total = source ? source->row_count() - std::min(skip, source->row_count()) : 0;
  log.add(fmt::format("Importing {} rows...", total));
  report("Starting...", 0, total);

  uint64_t index = 0, successes = 0, errors = 0;
  if (source && total > 0) {
    const ColumnPlan plan = plan_columns(used_mappings(config, source.get()), *source, config.has_header);
    // Outcomes arrive in row order once final, so the reports count committed rows.
    auto outcome = [&](const Status& inserted) {
      if (inserted.ok()) {
        ++successes;
      } else {
        ++errors;
        log.add_row_error(fmt::format("Row {} Error: {}", index + 1, inserted.error()));
      }
      if (index % 100 == 0 || index + 1 == total) report("Importing...", index + 1, total, successes, errors);
      ++index;
    };
    auto inserter = db->start_insert(table, plan.columns, config.catalog, config.schema, outcome, {});
    uint64_t read = 0;
    KAVRIN_CHECK(source->read_rows(skip, [&](std::span<const sheet::Cell> cells) {
      std::vector<Json> values;
      values.reserve(plan.positions.size());
      for (size_t p : plan.positions) values.push_back(sheet_cell_json(cells[p], EmptyCell::AsEmptyText));
      if (inserter.ok()) {
        (*inserter)->insert(std::move(values));
      } else {
        outcome(make_error(inserter.error()));
      }
      return ++read < total;
    }));
    if (inserter.ok()) (*inserter)->finish();
  }

  log.add(fmt::format("Import finished. Success: {}, Errors: {}", successes, errors));
  report("Finished", total, total, successes, errors);
  return {};
}

}  // namespace kavrin
