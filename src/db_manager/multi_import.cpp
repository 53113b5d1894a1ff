// The multi-sheet import: each named sheet into its own table, every column
// under its header name, cells keeping their spreadsheet kinds.

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "db_manager/db_manager.hpp"
#include "db_manager/import_columns.hpp"
#include "db_manager/import_pump.hpp"
#include "db_manager/import_source.hpp"

namespace kavrin {
namespace {

std::vector<std::string> header_names(const ImportSource& source, bool has_header) {
  std::vector<std::string> names;
  for (size_t i = 0; i < source.width(); ++i) {
    std::string name = has_header && i < source.first_row().size() ? source.first_row()[i] : std::string();
    names.push_back(name.empty() ? fmt::format("col_{}", i) : std::move(name));
  }
  return names;
}

struct SheetEntry {
  std::string table;
  std::unique_ptr<ImportSource> source;
  uint64_t rows = 0;
  std::vector<std::string> names;
};

}  // namespace

namespace {

// The import once its connection is found; `run` keeps its log and counts.
Status import_sheets(Database& db, std::optional<DbType> kind, const MultiSheetImportConfig& config, ImportRun& run,
                     std::stop_token stop) {
  KAVRIN_TRY(opened, sheet::open_workbook(config.file_path));
  std::shared_ptr<sheet::Workbook> book(std::move(opened));
  ImportLog& log = run.log;
  const uint64_t skip = config.has_header ? 1 : 0;

  std::vector<SheetEntry> entries;
  for (const auto& mapping : config.sheet_mappings) {
    if (stop.stop_requested()) break;
    auto source = open_sheet_source(book, mapping.sheet_name, stop);
    if (stop.stop_requested()) break;
    if (!source.ok()) {
      log.add(fmt::format("Cannot read sheet '{}': {}", mapping.sheet_name, source.error()));
      continue;
    }
    SheetEntry entry;
    entry.table = mapping.target_table;
    entry.source = std::move(source).value();
    entry.rows = entry.source->row_count() - std::min(skip, entry.source->row_count());
    entry.names = header_names(*entry.source, config.has_header);
    log.add(fmt::format("Read sheet '{}': {} rows", mapping.sheet_name, entry.rows));
    entries.push_back(std::move(entry));
  }

  // The header names that may create each table; a later sheet for the same
  // table replaces an earlier one. The workbook is opened again, as a file
  // that went away since the first reading fails the import here.
  KAVRIN_TRY(reopened, sheet::open_workbook(config.file_path));
  (void)reopened;
  std::unordered_map<std::string, std::vector<std::string>> headers;
  if (config.has_header) {
    for (const auto& entry : entries) {
      if (entry.source->row_count() > 0) headers[entry.table] = entry.names;
    }
  }

  for (const auto& entry : entries) run.total += entry.rows;
  log.add(fmt::format("Multi-sheet import: {} sheets, {} total rows", entries.size(), run.total));
  auto cancelled = [&] {
    run.end_early(kImportCancelledText);
    return Status{};
  };
  if (stop.stop_requested()) return cancelled();
  run.report("Starting...");

  for (auto& entry : entries) {
    if (stop.stop_requested()) return cancelled();
    const std::string& table = entry.table;
    log.add(fmt::format("--- Importing into '{}'", table));
    run.report(fmt::format("Table: {}", table));
    auto existing = db.get_table_definition(table, config.catalog, config.schema, stop);
    if (stop.stop_requested()) return cancelled();
    if (!existing.ok()) {
      // The table may well exist (a locked file): its sheet is not imported, and nothing is created.
      log.add(fmt::format("Error checking '{}': {}", table, existing.error()));
      run.current += entry.rows;
      run.report("Importing...");
      continue;
    }
    const bool missing = existing->columns.empty();
    TableDefinition target;  // the columns the rows go into, when known
    std::vector<std::string> generated;
    if (!missing) {
      target = std::move(existing).value();
      generated = generated_columns(db, kind, target, stop);
    }
    if (auto header = headers.find(table); missing && header != headers.end()) {
      log.add(fmt::format("Creating table '{}'...", table));
      TableDefinition definition;
      definition.name = table;
      definition.catalog = config.catalog;
      definition.schema = config.schema;
      for (const auto& name : header->second) {
        TableColumn column;
        column.name = name;
        column.data_type = "TEXT";
        column.is_nullable = true;
        definition.columns.push_back(std::move(column));
      }
      auto created = db.create_table(definition, stop);
      if (stop.stop_requested()) return cancelled();
      if (!created.ok()) {
        log.add(fmt::format("Error creating '{}': {}", table, created.error()));
        run.current += entry.rows;
        run.report("Importing...");
        continue;
      }
      log.add(fmt::format("Table '{}' created.", table));
      target = std::move(definition);
    }

    // Paired from the left; a repeated header name keeps its last cell.
    ColumnPlan plan;
    for (size_t i = 0; i < entry.names.size(); ++i) plan.add(entry.names[i], i);
    leave_out_generated(plan, generated, target, log);
    std::vector<CellRule> rules = cell_rules(plan.columns, target);
    for (auto& rule : rules) rule.empty = EmptyCell::AsNull;
    uint64_t i = 0;
    // Outcomes arrive in row order once final, so the reports count committed rows.
    auto outcome = [&](const Status& inserted) {
      if (inserted.ok()) {
        ++run.successes;
      } else {
        ++run.errors;
        log.add_row_error(fmt::format("[{}] Row {} Error: {}", table, i + 1, inserted.error()));
      }
      ++run.current;
      if (i % 100 == 0 || i + 1 == entry.rows) run.report("Importing...");
      ++i;
    };
    if (entry.rows > 0) {
      run.rows_begun = true;
      auto inserter = db.start_insert(table, plan.columns, config.catalog, config.schema, outcome, stop);
      std::vector<CellValue> row(plan.positions.size());
      std::vector<std::string> made(plan.positions.size());
      const std::vector<size_t> picked = picked_columns(plan.positions), slots = picked_slots(plan.positions);
      Status read = pump_rows(*entry.source, skip, entry.rows, picked, [&](std::span<sheet::Cell> cells) {
        if (!inserter.ok()) {
          outcome(make_error(inserter.error()));
          return;
        }
        for (size_t c = 0; c < plan.positions.size(); ++c) {
          row[c] = sheet_cell_value(cells[slots[c]], rules[c], made[c]);
        }
        (*inserter)->insert_cells(row);
      }, stop);
      // The open batch is rolled back before the last report, so its counts are the tables'.
      if (stop.stop_requested()) {
        if (inserter.ok()) inserter->reset();
        return cancelled();
      }
      if (!read.ok()) {
        if (inserter.ok()) inserter->reset();
        return run.fail(read.error());
      }
      if (inserter.ok()) (*inserter)->finish();
    }
    log.add(fmt::format("'{}' done.", table));
  }

  log.add(fmt::format("Import finished. Success: {}, Errors: {}", run.successes, run.errors));
  run.current = run.total;
  run.report("Finished");
  return {};
}

}  // namespace

Status DbManager::perform_multi_import(const MultiSheetImportConfig& config, const ImportProgressFn& on_progress,
                                       std::stop_token stop) {
  KAVRIN_TRY(db, lookup(config.connection_id));
  ImportRun run(on_progress, ImportLog(false));
  return run.guard([&] { return import_sheets(*db, kind_of(config.connection_id), config, run, stop); });
}

}  // namespace kavrin
