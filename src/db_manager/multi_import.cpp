// The multi-sheet import: each named sheet into its own table, every column
// under its header name, cells keeping their spreadsheet kinds.

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "db_manager/db_manager.hpp"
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

Status DbManager::perform_multi_import(const MultiSheetImportConfig& config, const ImportProgressFn& on_progress,
                                       std::stop_token stop) {
  KAVRIN_TRY(db, lookup(config.connection_id));
  KAVRIN_TRY(opened, sheet::open_workbook(config.file_path));
  std::shared_ptr<sheet::Workbook> book(std::move(opened));
  ImportLog log(false);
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

  uint64_t total = 0;
  for (const auto& entry : entries) total += entry.rows;
  log.add(fmt::format("Multi-sheet import: {} sheets, {} total rows", entries.size(), total));
  uint64_t current = 0, successes = 0, errors = 0;
  auto report = [&](const std::string& message) {
    on_progress(current, total, successes, errors, message, log.copy());
  };
  auto cancelled = [&] {
    log.add(fmt::format("Fatal Error: {}", kImportCancelledText));
    report(fmt::format("Error: {}", kImportCancelledText));
    return Status{};
  };
  if (stop.stop_requested()) return cancelled();
  report("Starting...");

  for (auto& entry : entries) {
    if (stop.stop_requested()) return cancelled();
    const std::string& table = entry.table;
    log.add(fmt::format("--- Importing into '{}'", table));
    report(fmt::format("Table: {}", table));
    auto existing = db->get_table_definition(table, config.catalog, config.schema, {});
    const bool missing = !existing.ok() || existing->columns.empty();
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
      auto created = db->create_table(std::move(definition), {});
      if (!created.ok()) {
        log.add(fmt::format("Error creating '{}': {}", table, created.error()));
        current += entry.rows;
        report("Importing...");
        continue;
      }
      log.add(fmt::format("Table '{}' created.", table));
    }

    // Paired from the left; a repeated header name keeps its last cell.
    std::vector<std::string> columns;
    std::vector<size_t> positions;
    for (size_t i = 0; i < entry.names.size(); ++i) {
      auto same = std::find(columns.begin(), columns.end(), entry.names[i]);
      if (same != columns.end()) {
        positions[static_cast<size_t>(same - columns.begin())] = i;
      } else {
        columns.push_back(entry.names[i]);
        positions.push_back(i);
      }
    }
    uint64_t i = 0;
    // Outcomes arrive in row order once final, so the reports count committed rows.
    auto outcome = [&](const Status& inserted) {
      if (inserted.ok()) {
        ++successes;
      } else {
        ++errors;
        log.add_row_error(fmt::format("[{}] Row {} Error: {}", table, i + 1, inserted.error()));
      }
      ++current;
      if (i % 100 == 0 || i + 1 == entry.rows) report("Importing...");
      ++i;
    };
    if (entry.rows > 0) {
      auto inserter = db->start_insert(table, columns, config.catalog, config.schema, outcome, {});
      std::vector<CellValue> row(positions.size());
      std::vector<std::string> made(positions.size());
      Status read = pump_rows(*entry.source, skip, entry.rows, [&](std::span<sheet::Cell> cells) {
        if (!inserter.ok()) {
          outcome(make_error(inserter.error()));
          return;
        }
        for (size_t c = 0; c < positions.size(); ++c) {
          row[c] = sheet_cell_value(cells[positions[c]], EmptyCell::AsNull, made[c]);
        }
        (*inserter)->insert_cells(row);
      }, stop);
      if (stop.stop_requested()) {
        // Rolled back before the last report, so its counts are the tables'.
        if (inserter.ok()) inserter->reset();
        return cancelled();
      }
      KAVRIN_CHECK(read);
      if (inserter.ok()) (*inserter)->finish();
    }
    log.add(fmt::format("'{}' done.", table));
  }

  log.add(fmt::format("Import finished. Success: {}, Errors: {}", successes, errors));
  current = total;
  report("Finished");
  return {};
}

}  // namespace kavrin
