// The single-sheet and CSV import: table check and creation, then every row
// of the source through one inserter, each row counted on its own.

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "db_manager/db_manager.hpp"
#include "common/text.hpp"
#include "db_manager/import_columns.hpp"
#include "db_manager/import_pump.hpp"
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
    if (position) plan.add(m.target, *position);
  }
  return plan;
}

// Opens the file by its extension; no source (zero rows) for other types.
Result<std::unique_ptr<ImportSource>> open_import_source(const ImportConfig& config, std::stop_token stop) {
  const std::string extension = sheet::file_extension(config.file_path);
  if (extension == "xlsx" || extension == "xls" || extension == "ods") {
    KAVRIN_TRY(book, sheet::open_workbook(config.file_path));
    return open_sheet_source(std::shared_ptr<sheet::Workbook>(std::move(book)), config.sheet_name, stop);
  }
  if (extension == "csv") {
    KAVRIN_TRY(delimiter, sheet::csv_delimiter(config.delimiter));
    return open_csv_source(config.file_path, delimiter, stop);
  }
  return std::unique_ptr<ImportSource>();
}

// The digits a decimal column needs for one value: before and after the point.
struct DecimalDigits {
  int whole = 0;
  int fraction = 0;
};

// A plain decimal number ("-12.50", "3e-2"); nothing for any other text.
std::optional<DecimalDigits> decimal_digits(std::string_view v) {
  if (!v.empty() && (v.front() == '-' || v.front() == '+')) v.remove_prefix(1);
  int exponent = 0;
  if (auto e = v.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view ex = v.substr(e + 1);
    if (!ex.empty() && ex.front() == '+') ex.remove_prefix(1);
    auto [end, ec] = std::from_chars(ex.data(), ex.data() + ex.size(), exponent);
    if (ec != std::errc() || end != ex.data() + ex.size() || exponent > 1000 || exponent < -1000) return std::nullopt;
    v = v.substr(0, e);
  }
  const size_t point = v.find('.');
  std::string_view whole = v.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : v.substr(point + 1);
  auto digits = [](std::string_view d) { return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  if ((whole.empty() && fraction.empty()) || !digits(whole) || !digits(fraction)) return std::nullopt;
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  DecimalDigits out{static_cast<int>(whole.size()) + exponent, static_cast<int>(fraction.size()) - exponent};
  out.whole = std::max(out.whole, 0);
  out.fraction = std::max(out.fraction, 0);
  return out;
}

bool bare_decimal(std::string_view type) {
  const std::string lower = text::ascii_lower(text::trim_unicode(type));
  return lower == "decimal" || lower == "numeric" || lower == "dec";
}

// MySQL's DECIMAL without a precision is DECIMAL(10,0), which would round
// every fraction away: a created column takes the digits of the file's values,
// or the widest the server has when they need more.
void size_decimal_columns(TableDefinition& definition, const std::vector<Mapping>& mappings, ImportSource& source,
                          bool has_header) {
  constexpr int kMostDigits = 65, kMostFraction = 30;
  const ColumnPlan plan = plan_columns(mappings, source, has_header);
  std::vector<size_t> columns, positions;
  for (size_t i = 0; i < plan.columns.size(); ++i) {
    for (size_t c = 0; c < definition.columns.size(); ++c) {
      if (definition.columns[c].name == plan.columns[i] && bare_decimal(definition.columns[c].data_type)) {
        columns.push_back(c);
        positions.push_back(plan.positions[i]);
      }
    }
  }
  if (columns.empty()) return;
  const std::vector<size_t> picked = picked_columns(positions), slots = picked_slots(positions);
  std::vector<DecimalDigits> need(columns.size(), DecimalDigits{1, 0});
  (void)source.read_rows(has_header ? 1 : 0, picked, [&](std::span<sheet::Cell> cells) {
    for (size_t i = 0; i < positions.size(); ++i) {
      const sheet::Cell& cell = cells[slots[i]];
      std::optional<DecimalDigits> d;
      if (auto* text = std::get_if<std::string>(&cell)) {
        d = decimal_digits(text::trim_unicode(*text));
      } else if (std::holds_alternative<int64_t>(cell) || std::holds_alternative<double>(cell)) {
        d = decimal_digits(sheet::cell_text(cell));
      }
      if (!d) continue;
      need[i].whole = std::max(need[i].whole, d->whole);
      need[i].fraction = std::max(need[i].fraction, d->fraction);
    }
    return true;
  });
  for (size_t i = 0; i < columns.size(); ++i) {
    int whole = need[i].whole, fraction = need[i].fraction;
    if (fraction > kMostFraction || whole + fraction > kMostDigits) {
      whole = kMostDigits - kMostFraction;
      fraction = kMostFraction;
    }
    TableColumn& column = definition.columns[columns[i]];
    column.data_type = "DECIMAL";
    column.length = fmt::format("{},{}", whole + fraction, fraction);
  }
}

// The import once its connection is found; `run` keeps its log and counts.
Status import_file(Database& db, std::optional<DbType> kind, const ImportConfig& config, ImportRun& run, std::stop_token stop) {
  const std::string& table = config.target_table;
  ImportLog& log = run.log;
  auto cancelled = [&] {
    run.end_early(kImportCancelledText);
    return Status{};
  };

  // A refused delimiter is the user's input error: said before anything is created.
  if (sheet::file_extension(config.file_path) == "csv") KAVRIN_CHECK(sheet::csv_delimiter(config.delimiter));

  // The file is read here already, so a new table's columns follow the file's
  // order; a failure to read it still counts only after the table step.
  auto prepared = open_import_source(config, stop);
  const ImportSource* peek = prepared.ok() ? prepared->get() : nullptr;
  if (stop.stop_requested()) return cancelled();

  log.add(fmt::format("Starting import to table: {}", table));
  run.report("Initializing...");
  log.add(fmt::format("Checking if table `{}` exists...", table));
  run.report("Checking table...");

  auto existing = db.get_table_definition(table, config.catalog, config.schema, stop);
  if (stop.stop_requested()) return cancelled();
  // A missing table reads as one without columns; a failed read (a locked
  // file, a lost link) says nothing of the table, and creating it could only fail.
  if (!existing.ok()) {
    std::string text = fmt::format("Failed to check table `{}`: {}", table, existing.error());
    log.add(text);
    run.report("Error");
    return make_error(std::move(text));
  }
  TableDefinition target;  // the columns the rows go into
  std::vector<std::string> generated;
  if (!existing->columns.empty()) {
    log.add(fmt::format("Target table `{}` already exists.", table));
    target = std::move(existing).value();
    generated = generated_columns(db, kind, target, stop);
  } else {
    log.add(fmt::format("Table `{}` not found. Preparing to create it...", table));
    run.report("Creating table...");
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
      run.report("Error");
      return make_error(text);
    }
    if (kind == DbType::MySQL && prepared.ok() && *prepared) {
      size_decimal_columns(definition, used_mappings(config, peek), **prepared, config.has_header);
    }
    auto sql = db.generate_table_sql(std::nullopt, definition, stop);
    Status created;
    if (sql.ok()) {
      log.add(fmt::format("Generated Create SQL: {}", *sql));
      run.report("Executing SQL...");
      created = db.create_table(definition, stop);
      if (created.ok()) log.add("Table created successfully.");
    } else {
      log.add(fmt::format("SQL Generation Error: {}", sql.error()));
      created = db.create_table(definition, stop);
      if (created.ok()) log.add("Table created successfully (via fallback).");
    }
    if (stop.stop_requested() && !created.ok()) return cancelled();
    if (!created.ok()) {
      std::string text = fmt::format("Failed to create table: {}", created.error());
      log.add(text);
      run.report("Error");
      return make_error(std::move(text));
    }
    target = std::move(definition);
    run.report("Table ready");
  }

  if (stop.stop_requested()) return cancelled();
  log.add("Parsing source file...");
  run.report("Parsing file...");
  KAVRIN_TRY(source, std::move(prepared));

  ColumnPlan plan;
  if (source) {
    plan = plan_columns(used_mappings(config, source.get()), *source, config.has_header);
    leave_out_generated(plan, generated, target, log);
  }
  const uint64_t skip = source && config.has_header ? 1 : 0;
  run.total = source ? source->row_count() - std::min(skip, source->row_count()) : 0;
  const uint64_t total = run.total;
  log.add(fmt::format("Importing {} rows...", total));
  run.report("Starting...");

  if (source && total > 0) {
    // Outcomes arrive in row order once final, so the reports count committed rows.
    auto outcome = [&](const Status& inserted) {
      if (inserted.ok()) {
        ++run.successes;
      } else {
        ++run.errors;
        log.add_row_error(fmt::format("Row {} Error: {}", run.current + 1, inserted.error()));
      }
      if (run.current++ % 100 == 0 || run.current == total) run.report("Importing...");
    };
    run.rows_begun = true;
    auto inserter = db.start_insert(table, plan.columns, config.catalog, config.schema, outcome, stop);
    const std::vector<CellRule> rules = cell_rules(plan.columns, target);
    // Views of the reader's cells: no value is copied on its way to the inserter.
    std::vector<CellValue> row(plan.positions.size());
    std::vector<std::string> made(plan.positions.size());
    // Only the mapped columns are carried: a file 16384 columns wide costs a row what it maps.
    const std::vector<size_t> picked = picked_columns(plan.positions), slots = picked_slots(plan.positions);
    Status read = pump_rows(*source, skip, total, picked, [&](std::span<sheet::Cell> cells) {
      if (!inserter.ok()) {
        outcome(make_error(inserter.error()));
        return;
      }
      for (size_t i = 0; i < plan.positions.size(); ++i) {
        const sheet::Cell& cell = cells[slots[i]];
        const auto* field = std::get_if<std::string>(&cell);
        // An empty CSV field is an empty cell.
        row[i] = rules[i].empty == EmptyCell::AsNull && field && field->empty() ? CellValue::null()
                                                                                : sheet_cell_value(cell, rules[i], made[i]);
      }
      (*inserter)->insert_cells(row);
    }, stop);
    // The open batch is rolled back before the last report, so its counts are the table's.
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

  log.add(fmt::format("Import finished. Success: {}, Errors: {}", run.successes, run.errors));
  run.current = total;
  run.report("Finished");
  return {};
}

}  // namespace

Status DbManager::perform_import(const ImportConfig& config, const ImportProgressFn& on_progress, std::stop_token stop) {
  KAVRIN_TRY(db, lookup(config.connection_id));
  ImportRun run(on_progress, ImportLog(true));
  return run.guard([&] { return import_file(*db, kind_of(config.connection_id), config, run, stop); });
}

}  // namespace kavrin
