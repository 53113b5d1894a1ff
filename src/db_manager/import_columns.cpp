#include "db_manager/import_columns.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "db/utils.hpp"

namespace kavrin {
namespace {

// The type's name before any "(...)", lower-cased, without trailing spaces.
std::string base_type(std::string_view data_type) {
  std::string base = text::ascii_lower(data_type.substr(0, data_type.find('(')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  return base;
}

// Whether an empty cell is a value of the column's type: the empty text of a
// text or byte type. For any other type it is no value at all, so it goes in
// as NULL where the column takes one.
bool empty_is_a_value(std::string_view data_type) {
  const std::string base = base_type(data_type);
  if (base.empty()) return true;  // SQLite's untyped column keeps what it is given
  for (std::string_view part : {"char", "text", "clob", "blob", "binary"}) {
    if (base.find(part) != std::string::npos) return true;
  }
  // Only the word itself: LINESTRING and MULTILINESTRING are shapes.
  return base == "string" || base == "bytea" || base == "enum" || base == "set" || base == "name";
}

}  // namespace

void ColumnPlan::add(const std::string& column, size_t position) {
  auto same = std::find(columns.begin(), columns.end(), column);
  if (same != columns.end()) {
    positions[static_cast<size_t>(same - columns.begin())] = position;
  } else {
    columns.push_back(column);
    positions.push_back(position);
  }
}

std::vector<size_t> picked_columns(const std::vector<size_t>& positions) {
  std::vector<size_t> out = positions;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<size_t> picked_slots(const std::vector<size_t>& positions) {
  const std::vector<size_t> columns_read = picked_columns(positions);
  std::vector<size_t> out;
  for (size_t position : positions) {
    out.push_back(static_cast<size_t>(std::lower_bound(columns_read.begin(), columns_read.end(), position) -
                                      columns_read.begin()));
  }
  return out;
}

const TableColumn* find_column(const TableDefinition& table, std::string_view name) {
  auto it = std::find_if(table.columns.begin(), table.columns.end(), [&](const TableColumn& c) { return c.name == name; });
  if (it == table.columns.end()) {
    it = std::find_if(table.columns.begin(), table.columns.end(),
                      [&](const TableColumn& c) { return text::iequals_ascii(c.name, name); });
  }
  return it == table.columns.end() ? nullptr : &*it;
}

std::vector<std::string> generated_columns(Database& db, std::optional<DbType> kind, const TableDefinition& table,
                                           std::stop_token stop) {
  std::vector<std::string> out;
  for (const auto& c : table.columns) {
    if (c.generated) out.push_back(c.name);
  }
  if (kind != DbType::SQLite) return out;
  // Hidden 2 is a VIRTUAL generated column, 3 a STORED one.
  const std::string sql = "SELECT name FROM pragma_table_xinfo('" + escape_single_quotes(table.name) +
                          "') WHERE hidden IN (2, 3)";
  auto found = db.execute_query(sql, std::nullopt, table.catalog, table.schema, stop);
  if (!found.ok()) return out;  // a SQLite without generated columns has none to leave out
  for (size_t r = 0; r < found->rows.size() && found->rows.width() > 0; ++r) {
    const CellView name = found->rows.at(r, 0);
    if (name.kind == CellTag::Text) out.emplace_back(name.text);
  }
  return out;
}

void leave_out_generated(ColumnPlan& plan, const std::vector<std::string>& generated, const TableDefinition& table,
                         ImportLog& log) {
  ColumnPlan kept;
  for (size_t i = 0; i < plan.columns.size(); ++i) {
    const std::string& name = plan.columns[i];
    // A name that differs in case means the column the server resolves it to,
    // unless one of its own spelling exists.
    const bool exact_column = std::any_of(table.columns.begin(), table.columns.end(),
                                          [&](const TableColumn& c) { return c.name == name; });
    const bool computed = std::any_of(generated.begin(), generated.end(), [&](const std::string& g) {
      return g == name || (!exact_column && text::iequals_ascii(g, name));
    });
    if (computed) {
      log.add(generated_column_line(name));
    } else {
      kept.columns.push_back(name);
      kept.positions.push_back(plan.positions[i]);
    }
  }
  plan = std::move(kept);
}

bool is_text_type(std::string_view data_type) { return type_affinity(base_type(data_type)) == TypeAffinity::Text; }

bool is_float_type(std::string_view data_type) { return type_affinity(base_type(data_type)) == TypeAffinity::Real; }

std::vector<CellRule> cell_rules(const std::vector<std::string>& columns, const TableDefinition& table) {
  std::vector<CellRule> rules;
  for (const auto& name : columns) {
    const TableColumn* column = find_column(table, name);
    CellRule rule;
    if (column && column->is_nullable && !empty_is_a_value(column->data_type)) rule.empty = EmptyCell::AsNull;
    rule.shown_text = column && is_text_type(column->data_type);
    rule.signed_zero = column && is_float_type(column->data_type);
    rules.push_back(rule);
  }
  return rules;
}

}  // namespace kavrin
