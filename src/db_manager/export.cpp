// Export of a table, several tables, a query or the stashed result to XLSX
// (constant-memory mode), CSV or SQL INSERT statements, streamed to the file.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <xlsxwriter.h>

#include "common/text.hpp"
#include "db/edit_values.hpp"
#include "db/utils.hpp"
#include "db_manager/db_manager.hpp"
#include "db_manager/export_file.hpp"
#include "db_manager/export_stream.hpp"
#include "db_manager/export_values.hpp"
#include "db_manager/export_xlsx_sheet.hpp"
#include "db_manager/sql_literal.hpp"
#include "db_manager/xlsx_values.hpp"

namespace kavrin {
namespace {

// One value of a row: a backend's cell, a JSON value, or nothing (null).
struct ValueRef {
  std::optional<CellView> cell;
  const Json* json = nullptr;
  bool is_null() const { return (!cell && !json) || (cell && cell->is_null()) || (json && json->is_null()); }
};

// The rows of a result read column by column, by position: a backend's cell
// table, or rows that are JSON objects keyed by column name (a stashed result,
// documents), whose values are found by name.
class ResultRows {
 public:
  ResultRows(const QueryResult& result, DbType kind) : result_(result) {
    for (size_t i = 0; i < result.columns.size(); ++i) {
      ++columns_named_[result.columns[i]];
      first_position_.try_emplace(result.columns[i], i);
      float32_.push_back(i < result.column_types.size() && is_float32_type(kind, result.column_types[i]));
    }
  }

  size_t size() const { return result_.rows.size(); }
  const std::string& name(size_t position) const { return result_.columns[position]; }
  // Rows that hold one value per column name.
  bool keyed_by_name() const { return result_.rows.holds_json() || result_.rows.holds_text(); }

  // A name that two columns of the result share, among those at `positions`.
  std::optional<std::string> repeated_name(const std::vector<size_t>& positions) const {
    for (size_t p : positions) {
      if (columns_named_.at(name(p)) > 1) return name(p);
    }
    return std::nullopt;
  }

  // Loads row `r`; false when the row is not a JSON object.
  bool load(size_t r) {
    row_ = r;
    if (result_.rows.holds_json()) {
      json_ = &result_.rows.json_rows()[r];
    } else if (result_.rows.holds_text()) {
      parsed_ = cell_to_json(CellView{CellTag::Json, 0, result_.rows.text_rows()[r]});
      json_ = &parsed_;
    } else {
      json_ = nullptr;
      return true;
    }
    return json_->is_object();
  }

  // The loaded row's value of the column at `position`.
  ValueRef value(size_t position) const {
    ValueRef v;
    if (json_) {
      auto it = json_->find(name(position));
      if (it == json_->end()) return {};
      if (!it->is_number_float()) return ValueRef{std::nullopt, &*it};
      v.cell = CellView{CellTag::Double, std::bit_cast<uint64_t>(it->get<double>()), {}};
    } else {
      if (position >= result_.rows.width()) return {};
      v.cell = result_.rows.at(row_, position);
    }
    if (float32_[position] && v.cell->kind == CellTag::Double) {
      v.cell->bits = std::bit_cast<uint64_t>(float32_to_write(v.cell->real()));
    }
    return v;
  }

  // The type name a result gives the column at `position` ("" when none).
  std::string_view type_of(size_t position) const {
    if (position >= result_.column_types.size()) return {};
    return result_.column_types[position];
  }

  // The row's own members in order, each with its column's type name: every
  // column of a cell row, the keys of a JSON row.
  template <class F>
  void for_each_member(F&& f) const {
    if (!json_) {
      for (size_t i = 0; i < result_.columns.size(); ++i) f(name(i), value(i), type_of(i));
      return;
    }
    for (auto it = json_->begin(); it != json_->end(); ++it) {
      auto column = first_position_.find(it.key());
      if (column == first_position_.end()) f(it.key(), ValueRef{std::nullopt, &it.value()}, std::string_view());
      else f(it.key(), value(column->second), type_of(column->second));
    }
  }

 private:
  const QueryResult& result_;
  std::unordered_map<std::string, size_t> first_position_, columns_named_;
  std::vector<bool> float32_;
  size_t row_ = 0;
  const Json* json_ = nullptr;
  Json parsed_;
};

// The compact JSON text of a value that is not a string.
std::string json_text(const ValueRef& v) {
  JsonWriter w;
  if (v.cell) write_cell(w, *v.cell);
  else if (v.json) w.value(*v.json);
  else w.null();
  return std::move(w).str();
}

// A string value's text, when it is a string.
std::optional<std::string_view> string_of(const ValueRef& v) {
  if (v.cell) return v.cell->kind == CellTag::Text ? std::optional<std::string_view>(v.cell->text) : std::nullopt;
  if (v.json && v.json->is_string()) return v.json->get_ref<const std::string&>();
  return std::nullopt;
}

bool is_not_utf8(const ValueRef& v) { return v.cell && v.cell->kind == CellTag::NotUtf8; }

// A text that is not UTF-8 leaves its cell empty and is told by row and
// column; without a list to tell it in, the export fails rather than leave it
// out unsaid.
Status leave_out_not_utf8(std::vector<std::string>* unwritten, std::string_view label, size_t row,
                          std::string_view column, std::string_view file) {
  std::string note = fmt::format("{}row {}, column `{}`: the text is not valid UTF-8, which {} cannot hold", label,
                                 row, column, file);
  if (!unwritten) return make_error("Cannot export " + note);
  unwritten->push_back(std::move(note));
  return {};
}

// The text a file gets for a shown text: a date-time without a zone (MySQL
// DATETIME, shown in the grid's UTC form) as the server writes it, so that a
// reader does not take it for an instant in UTC.
std::string_view file_text(std::string_view text, std::string_view column_type, DbType kind, std::string& scratch) {
  if (kind == DbType::MySQL && column_type == "DATETIME") {
    if (auto sql = utc_rfc3339_to_sql(text)) {
      scratch = std::move(*sql);
      return scratch;
    }
  }
  return text;
}

// The positions of the columns to write: every column, or for each name asked
// for the first column of that name.
std::vector<size_t> selected_columns(const QueryResult& result, const std::optional<std::vector<std::string>>& wanted) {
  std::vector<size_t> out;
  if (!wanted) {
    for (size_t i = 0; i < result.columns.size(); ++i) out.push_back(i);
    return out;
  }
  for (const auto& name : *wanted) {
    auto it = std::find(result.columns.begin(), result.columns.end(), name);
    if (it != result.columns.end()) out.push_back(static_cast<size_t>(it - result.columns.begin()));
  }
  return out;
}

// Rows that hold one value per name cannot tell two columns of one name apart.
Status check_columns_apart(const ResultRows& rows, const std::vector<size_t>& positions) {
  if (!rows.keyed_by_name()) return {};
  if (auto name = rows.repeated_name(positions)) {
    return make_error(fmt::format("Cannot export the column `{}`: the result has two columns of that name and its "
                                  "rows hold one value for both; export its query instead",
                                  *name));
  }
  return {};
}

// ---- CSV ---------------------------------------------------------------

void append_csv_field(std::string& out, std::string_view field) {
  // One pass; find_first_of would search the set once per character. An empty
  // text is quoted: an empty field is NULL, and a record of one empty field
  // an empty line, which a reader passes over.
  const bool plain = !field.empty() && std::none_of(field.begin(), field.end(), [](char c) {
    return c == ',' || c == '"' || c == '\r' || c == '\n';
  });
  if (plain) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// The header comes with the first piece, whose columns every piece shares.
class CsvWriter {
 public:
  CsvWriter(const ExportConfig& config, DbType kind, std::vector<std::string>* unwritten)
      : kind_(kind), wanted_(config.columns), file_(config.output_path), unwritten_(unwritten) {}
  Status open() { return file_.open(); }

  Status write(const QueryResult& piece) {
    ResultRows rows(piece, kind_);
    if (!started_) {
      positions_ = selected_columns(piece, wanted_);
      KAVRIN_CHECK(check_columns_apart(rows, positions_));
      std::vector<std::string> names;
      for (size_t p : positions_) names.push_back(piece.columns[p]);
      header(names);
    }
    for (size_t r = 0; r < rows.size(); ++r) {
      if (!rows.load(r)) continue;
      ++records_;
      line_.clear();
      for (size_t i = 0; i < positions_.size(); ++i) {
        if (i) line_.push_back(',');
        ValueRef v = rows.value(positions_[i]);
        if (v.is_null()) continue;
        if (is_not_utf8(v)) {
          KAVRIN_CHECK(leave_out_not_utf8(unwritten_, {}, records_, piece.columns[positions_[i]], "a CSV file"));
          continue;
        }
        if (auto s = string_of(v)) append_csv_field(line_, file_text(*s, rows.type_of(positions_[i]), kind_, scratch_));
        else append_csv_field(line_, json_text(v));
      }
      line_.push_back('\n');
      file_.write(line_);
    }
    return file_.written();
  }

  Status commit() {
    if (!started_) header({});
    return file_.commit();
  }

 private:
  void header(const std::vector<std::string>& names) {
    started_ = true;
    line_.clear();
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) line_.push_back(',');
      append_csv_field(line_, names[i]);
    }
    line_.push_back('\n');
    file_.write(line_);
  }

  DbType kind_;
  std::optional<std::vector<std::string>> wanted_;
  ExportFile file_;
  std::vector<std::string>* unwritten_;
  bool started_ = false;
  size_t records_ = 0;  // written after the header
  std::vector<size_t> positions_;
  std::string line_, scratch_;
};

// ---- SQL ---------------------------------------------------------------

std::string quote_name(DbType kind, std::string_view name) {
  switch (kind) {
    case DbType::PostgreSQL: return quote_double(name);
    case DbType::SQLServer: return quote_bracket(name);
    default: return quote_backtick(name);
  }
}

// The literal of one value, by its column's type.
void append_sql_value(std::string& out, const ValueRef& v, std::string_view column_type, DbType kind) {
  thread_local std::string scratch;
  if (v.is_null()) return out.append("NULL"), void();
  const LiteralValue value = v.cell ? literal_value(*v.cell, scratch) : literal_value(*v.json, scratch);
  append_sql_literal(out, kind, column_type, value);
}

// A SQLite value's own literal, as select_sqlite_literals reads it: an
// integer or real as itself (a real in its shortest round-trip form, an
// infinity as the word), a blob as quote()'s X'…', and a text as itself or,
// when it could be taken for one of those, as "T" and its bytes. Appends the
// literal; false when the value is none of these.
bool append_sqlite_literal(std::string& out, const ValueRef& v) {
  if (!v.cell) return false;
  const CellView& c = *v.cell;
  switch (c.kind) {
    case CellTag::Int: {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, c.integer()).ptr;
      out.append(digits, end);
      return true;
    }
    case CellTag::Bool: out.push_back(c.boolean() ? '1' : '0'); return true;
    case CellTag::Double:
      if (!std::isfinite(c.real())) return false;
      append_json_double(out, c.real());
      return true;
    case CellTag::NotUtf8:
      append_sqlite_text_bytes(out, c.text.starts_with('T') ? c.text.substr(1) : c.text);
      return true;
    case CellTag::Text: break;
    default: return false;
  }
  std::string_view text = c.text;
  if (!text.starts_with('T')) {
    // SQLite reads no infinity literal; 9e999 is one.
    if (text == "Infinity" || text == "-Infinity") {
      out.append(text.front() == '-' ? "-9e999" : "9e999");
      return true;
    }
    if (text.starts_with("X'")) {
      if (text.size() < 3 || text.back() != '\'') return false;
      out.append(text);
      return true;
    }
  } else {
    text.remove_prefix(1);
  }
  // Valid UTF-8 already; a NUL would end the line for the client that runs the file.
  if (text.find('\0') == std::string_view::npos) append_sql_string(out, text, DbType::SQLite);
  else append_sqlite_text_bytes(out, text);
  return true;
}

// SQLite types each value, not each column: a table is read with every
// value's own kind, so a text, a blob or an integer in any column is written
// back as itself. Numbers and texts come as they are, a blob as quote()'s
// X'…'; a text that could be taken for that, for the word an infinity reads
// as, or for such a text, comes with a "T" before it.
std::string select_sqlite_literals(const std::vector<std::string>& columns, std::string_view table) {
  std::string select = "SELECT ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) select.append(", ");
    const std::string name = quote_backtick(columns[i]);
    const std::string bytes = name + " COLLATE BINARY";
    select.append(fmt::format("CASE typeof({0}) WHEN 'text' THEN CASE WHEN ({1} >= 'T' AND {1} < 'U') OR "
                              "({1} >= 'X''' AND {1} < 'X(') OR {1} IN ('Infinity', '-Infinity') THEN 'T' || {0} "
                              "ELSE {0} END WHEN 'blob' THEN quote({0}) ELSE {0} END AS {0}",
                              name, bytes));
  }
  return select + " FROM " + quote_backtick(table);
}

// What an INSERT of the table must leave to the server: the columns it
// computes (an INSERT naming one is refused), and on PostgreSQL whether an
// identity column takes no value unless the INSERT overrides it.
struct ComputedColumns {
  std::unordered_set<std::string> generated;
  bool identity_always = false;
};

std::string first_text(const QueryResult& r, size_t row, size_t column) {
  if (column >= r.rows.width()) return {};
  const CellView c = r.rows.at(row, column);
  if (c.kind == CellTag::Text) return std::string(c.text);
  if (c.kind == CellTag::Bool) return c.boolean() ? "t" : "f";
  return {};
}

ComputedColumns computed_columns(Database& db, DbType kind, const ExportConfig& config) {
  ComputedColumns out;
  std::string sql;
  const std::string& table = *config.source_name;
  if (kind == DbType::MySQL) {
    const OptText& database = config.catalog && !config.catalog->empty() ? config.catalog : config.schema;
    sql = "SELECT COLUMN_NAME, 't' FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ";
    if (database && !database->empty()) append_sql_string(sql, *database, kind);
    else sql.append("DATABASE()");
    sql.append(" AND TABLE_NAME = ");
    append_sql_string(sql, table, kind);
    // EXTRA says "VIRTUAL GENERATED" or "STORED GENERATED"; older MariaDB "VIRTUAL" or "PERSISTENT".
    // MySQL's "DEFAULT_GENERATED" is a column with an expression default, whose values are written.
    sql.append(" AND (EXTRA LIKE '%VIRTUAL GENERATED%' OR EXTRA LIKE '%STORED GENERATED%'"
               " OR EXTRA IN ('VIRTUAL', 'PERSISTENT', 'STORED'))");
  } else if (kind == DbType::PostgreSQL) {
    std::string name = config.schema ? quote_double(*config.schema) + "." : "";
    name += quote_double(table);
    sql = "SELECT attname::text, (attgenerated <> '')::text FROM pg_attribute WHERE attrelid = to_regclass(";
    append_sql_string(sql, name, kind);
    sql.append(") AND attnum > 0 AND NOT attisdropped AND (attgenerated <> '' OR attidentity = 'a')");
  } else {
    return out;
  }
  // A server without these columns (PostgreSQL before 12) has no generated columns to leave out.
  auto found = db.execute_query(sql, std::nullopt, config.catalog, config.schema, {});
  if (!found.ok()) return out;
  for (size_t r = 0; r < found->rows.size(); ++r) {
    const std::string name = first_text(*found, r, 0);
    if (first_text(*found, r, 1) == "true" || kind == DbType::MySQL) out.generated.insert(name);
    else out.identity_always = true;
  }
  return out;
}

class SqlWriter {
 public:
  SqlWriter(const ExportConfig& config, DbType kind)
      : kind_(kind),
        table_(quote_name(kind, config.source_name ? *config.source_name : "exported_table")),
        file_(config.output_path) {}
  Status open() { return file_.open(); }
  // The rows hold SQLite literals (select_sqlite_literals), written as they are.
  void take_literals() { literals_ = true; }
  void leave_to_server(ComputedColumns computed) { computed_ = std::move(computed); }

  Status write(const QueryResult& piece) {
    ResultRows rows(piece, kind_);
    // An INSERT names each of its columns once.
    if (auto name = rows.repeated_name(selected_columns(piece, std::nullopt))) {
      return make_error(fmt::format("Cannot export to SQL: the column `{}` appears twice in the result", *name));
    }
    // Rows of cells share their columns: the statement's head is made once.
    const bool cells = !rows.keyed_by_name();
    std::vector<bool> written;
    std::string head;
    if (cells) {
      head = "INSERT INTO " + table_ + " (";
      bool first = true;
      for (size_t i = 0; i < piece.columns.size(); ++i) {
        written.push_back(!computed_.generated.contains(piece.columns[i]));
        if (!written.back()) continue;
        if (!first) head.append(", ");
        first = false;
        head.append(quote_name(kind_, piece.columns[i]));
      }
      head.append(computed_.identity_always ? ") OVERRIDING SYSTEM VALUE VALUES (" : ") VALUES (");
    }
    for (size_t r = 0; r < rows.size(); ++r) {
      if (!rows.load(r)) continue;
      if (cells) {
        line_ = head;
        bool first = true;
        for (size_t i = 0; i < written.size(); ++i) {
          if (!written[i]) continue;
          if (!first) line_.append(", ");
          first = false;
          append_value(line_, rows.value(i), rows.type_of(i), piece.columns[i]);
        }
      } else {
        line_ = "INSERT INTO " + table_ + " (";
        values_.clear();
        bool first = true;
        rows.for_each_member([&](const std::string& name, const ValueRef& v, std::string_view type) {
          if (computed_.generated.contains(name)) return;
          if (!first) {
            line_.append(", ");
            values_.append(", ");
          }
          first = false;
          line_.append(quote_name(kind_, name));
          append_value(values_, v, type, name);
        });
        // The stored identity values are kept, as every other value is.
        line_.append(computed_.identity_always ? ") OVERRIDING SYSTEM VALUE VALUES (" : ") VALUES (");
        line_.append(values_);
      }
      if (failure_) return make_error(*failure_);
      line_.append(");\n");
      file_.write(line_);
    }
    return file_.written();
  }

  Status commit() { return file_.commit(); }

 private:
  void append_value(std::string& out, const ValueRef& v, std::string_view type, const std::string& name) {
    if (!literals_ || v.is_null()) {
      append_sql_value(out, v, type, kind_);
    } else if (!append_sqlite_literal(out, v) && !failure_) {
      failure_ = fmt::format("Cannot export column `{}`: a value could not be read as its literal", name);
    }
  }

  DbType kind_;
  std::string table_;
  ExportFile file_;
  std::string line_, values_;
  bool literals_ = false;
  ComputedColumns computed_;
  std::optional<std::string> failure_;
};

// ---- XLSX --------------------------------------------------------------

std::string lxw_text(lxw_error e) { return lxw_strerror(e); }

size_t characters(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

bool is_decimal_type(std::string_view type) { return type == "DECIMAL" || type == "NUMERIC"; }

// What the cells of one workbook share: the cells of each sheet, the formats
// of its date cells, and the values that no cell can hold, reported by row and
// column.
struct XlsxBookState {
  explicit XlsxBookState(lxw_workbook* b) : book(b) {}

  // The style index of the format that shows the whole of a date cell's
  // value; nothing when the writer has no memory for it.
  std::optional<uint32_t> date_style(const SpreadsheetDate& d) {
    const size_t i = static_cast<size_t>(d.shows) * 2 + (d.milliseconds ? 1 : 0);
    if (!date_styles[i] && book) {
      lxw_format* format = workbook_add_format(book);
      if (!format) return std::nullopt;
      format_set_num_format(format, date_format_code(d).data());
      // Taking its index is what puts the format into the book's styles.
      date_styles[i] = static_cast<uint32_t>(lxw_format_get_xf_index(format));
    }
    return date_styles[i];
  }

  static std::string_view date_format_code(const SpreadsheetDate& d) {
    using S = SpreadsheetDate::Shows;
    switch (d.shows) {
      case S::Date: return "yyyy-mm-dd";
      case S::Time: return d.milliseconds ? "hh:mm:ss.000" : "hh:mm:ss";
      case S::DateTime: return d.milliseconds ? "yyyy-mm-dd hh:mm:ss.000" : "yyyy-mm-dd hh:mm:ss";
    }
    return "yyyy-mm-dd";
  }

  // A new sheet's cells, numbered as the writer numbers its sheets.
  XlsxSheetCells& add_sheet() {
    cells.push_back(std::make_unique<XlsxSheetCells>());
    return *cells.back();
  }
  std::vector<XlsxOwnSheet> own_sheets() const {
    std::vector<XlsxOwnSheet> out;
    for (size_t i = 0; i < cells.size(); ++i) out.push_back({i + 1, cells[i].get()});
    return out;
  }

  lxw_workbook* book;
  std::vector<std::unique_ptr<XlsxSheetCells>> cells;
  std::vector<std::string>* unwritten = nullptr;
  std::optional<uint32_t> date_styles[6] = {};
};

// One worksheet filled piece by piece: the header with the first piece, whose
// columns every piece shares.
class XlsxSheetWriter {
 public:
  XlsxSheetWriter(lxw_worksheet* sheet, std::optional<std::vector<std::string>> wanted, DbType kind,
                  XlsxBookState& book, std::string sheet_label = {})
      : sheet_(sheet), wanted_(std::move(wanted)), kind_(kind), book_(book), cells_(book.add_sheet()),
        label_(std::move(sheet_label)) {}

  Status write(const QueryResult& piece) {
    ResultRows rows(piece, kind_);
    if (!started_) {
      const auto positions = selected_columns(piece, wanted_);
      KAVRIN_CHECK(check_columns_apart(rows, positions));
      KAVRIN_CHECK(header(piece, positions));
    }
    for (size_t r = 0; r < rows.size(); ++r) {
      if (next_row_ >= LXW_ROW_MAX) return make_error(lxw_text(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE));
      const auto row = static_cast<lxw_row_t>(next_row_++);
      if (!rows.load(r)) continue;  // takes its row, writes no cell
      KAVRIN_CHECK(write_row(row, rows));
    }
    return {};
  }

  Status finish() {
    if (!started_) KAVRIN_CHECK(header(QueryResult{}, {}));
    return cells_.finish();
  }

 private:
  Status header(const QueryResult& piece, std::vector<size_t> positions) {
    started_ = true;
    positions_ = std::move(positions);
    date_widths_.assign(positions_.size(), 0);
    for (size_t i = 0; i < positions_.size(); ++i) {
      if (i >= LXW_COL_MAX) return make_error(lxw_text(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE));
      columns_.push_back(piece.columns[positions_[i]]);
      if (!cells_.text(0, static_cast<uint16_t>(i), xlsx_cell_text(columns_.back()))) {
        return make_error(lxw_text(LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED));
      }
    }
    return {};
  }

  Status number(lxw_row_t row, lxw_col_t col, double v, uint32_t style = 0) {
    cells_.number(row, col, v, style);
    return {};
  }

  // A date cell, its column made wide enough to show it: a number too wide
  // for its column shows as "###".
  Status date(lxw_row_t row, lxw_col_t col, const SpreadsheetDate& d) {
    const auto style = book_.date_style(d);
    if (!style) return make_error(lxw_text(LXW_ERROR_MEMORY_MALLOC_FAILED));
    const double width = static_cast<double>(XlsxBookState::date_format_code(d).size()) + 1;
    if (width > date_widths_[col]) {
      date_widths_[col] = width;
      KAVRIN_CHECK(lxw_status(worksheet_set_column(sheet_, col, col, width, nullptr)));
    }
    return number(row, col, d.serial, *style);
  }

  Status text(lxw_row_t row, lxw_col_t col, std::string_view s) {
    text_ = xlsx_cell_text(s);
    if (cells_.text(row, col, text_)) return {};
    if (book_.unwritten) {
      // The cell stays empty; the rest of the row and the file are still written.
      book_.unwritten->push_back(fmt::format("{}row {}, column `{}`: the text of {} characters is longer than the "
                                             "{} characters a cell holds",
                                             label_, row, columns_[col], characters(s), "32,767"));
      return {};
    }
    return make_error(lxw_text(LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED));
  }

  static Status lxw_status(lxw_error e) { return e == LXW_NO_ERROR ? Status() : Status(make_error(lxw_text(e))); }

  Status write_row(lxw_row_t row, const ResultRows& rows) {
    for (size_t i = 0; i < positions_.size(); ++i) {
      const size_t position = positions_[i];
      ValueRef v = rows.value(position);
      if (v.is_null()) continue;
      if (i >= LXW_COL_MAX) return make_error(lxw_text(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE));
      const auto col = static_cast<lxw_col_t>(i);
      const std::string_view type = rows.type_of(position);
      if (auto s = string_of(v)) {
        // A decimal the sheet can add up is a number; one with more digits
        // than a double keeps stays text, digit for digit.
        if (is_decimal_type(type)) {
          if (auto n = spreadsheet_number(*s)) {
            KAVRIN_CHECK(number(row, col, *n));
            continue;
          }
        }
        const std::string_view shown = file_text(*s, type, kind_, scratch_);
        // A date the sheet can sort and compute with; one outside its range,
        // or finer than it keeps, stays text. SQLite stores a date as its
        // text, which the cell must give back as it was.
        if (is_zoneless_date_type(kind_, type)) {
          auto d = spreadsheet_date(shown);
          if (d && (d->text_kept || kind_ != DbType::SQLite)) {
            KAVRIN_CHECK(date(row, col, *d));
            continue;
          }
        }
        KAVRIN_CHECK(text(row, col, shown));
        continue;
      }
      if (v.cell) {
        const CellView& c = *v.cell;
        switch (c.kind) {
          case CellTag::Bool: cells_.boolean(row, col, c.boolean()); continue;
          // An integer with more digits than the sheet shows stays text, digit for digit.
          case CellTag::Int:
            if (fits_spreadsheet(c.integer())) KAVRIN_CHECK(number(row, col, static_cast<double>(c.integer())));
            else KAVRIN_CHECK(text(row, col, std::to_string(c.integer())));
            continue;
          case CellTag::UInt:
            if (fits_spreadsheet(c.unsigned_integer())) KAVRIN_CHECK(number(row, col, static_cast<double>(c.unsigned_integer())));
            else KAVRIN_CHECK(text(row, col, std::to_string(c.unsigned_integer())));
            continue;
          case CellTag::Double: KAVRIN_CHECK(number(row, col, c.real())); continue;
          // A sheet's XML holds only UTF-8.
          case CellTag::NotUtf8:
            KAVRIN_CHECK(leave_out_not_utf8(book_.unwritten, label_, row, columns_[col], "a sheet's cell"));
            continue;
          default: KAVRIN_CHECK(text(row, col, json_text(v))); continue;
        }
      }
      const Json& j = *v.json;
      if (j.is_boolean()) {
        cells_.boolean(row, col, j.get<bool>());
      } else if (j.is_number_unsigned()) {
        const auto n = j.get<uint64_t>();
        if (fits_spreadsheet(n)) KAVRIN_CHECK(number(row, col, static_cast<double>(n)));
        else KAVRIN_CHECK(text(row, col, std::to_string(n)));
      } else if (j.is_number_integer()) {
        const auto n = j.get<int64_t>();
        if (fits_spreadsheet(n)) KAVRIN_CHECK(number(row, col, static_cast<double>(n)));
        else KAVRIN_CHECK(text(row, col, std::to_string(n)));
      } else {
        KAVRIN_CHECK(text(row, col, json_text(v)));
      }
    }
    return {};
  }

  lxw_worksheet* sheet_;
  std::optional<std::vector<std::string>> wanted_;
  DbType kind_;
  XlsxBookState& book_;
  XlsxSheetCells& cells_;
  std::string label_;
  bool started_ = false;
  std::vector<size_t> positions_;
  std::vector<std::string> columns_;
  std::vector<double> date_widths_;
  std::string text_, scratch_;
  size_t next_row_ = 1;
};

// A workbook whose cells we write: the writer saves the rest of it to a
// temporary file, and the book is put together from both into a second one,
// renamed over the target when complete.
class XlsxBook {
 public:
  explicit XlsxBook(const std::string& target) : file_(target), writer_book_(file_.temp_path() + ".parts") {
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.use_zip64 = LXW_TRUE;
    book_ = workbook_new_opt(writer_book_.c_str(), &options);
  }
  ~XlsxBook() {
    // Closing writes the file; both temporary ones go.
    if (book_) workbook_close(book_);
    std::remove(writer_book_.c_str());
  }
  lxw_workbook* get() { return book_; }
  Status save(const XlsxBookState& state) {
    if (!book_) return make_error(lxw_text(LXW_ERROR_MEMORY_MALLOC_FAILED));
    lxw_error e = workbook_close(book_);
    book_ = nullptr;
    if (e != LXW_NO_ERROR) return make_error(lxw_text(e));
    KAVRIN_CHECK(assemble_xlsx(writer_book_, state.own_sheets(), file_));
    return file_.commit();
  }

 private:
  ExportFile file_;
  std::string writer_book_;
  lxw_workbook* book_ = nullptr;
};

std::string select_all(DbType kind, std::string_view table) {
  // A MongoDB query is a collection name and a filter.
  if (kind == DbType::MongoDB) return fmt::format("{} {{}}", table);
  return "SELECT * FROM " + quote_name(kind, table);
}

}  // namespace

std::string sanitize_sheet_name(std::string_view name) {
  std::string out;
  size_t characters = 0;
  for (size_t i = 0; i < name.size() && characters < 31;) {
    const unsigned char lead = static_cast<unsigned char>(name[i]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    length = std::min(length, name.size() - i);
    std::string_view ch = name.substr(i, length);
    if (length == 1 && std::string_view("*/:?[\\]").find(ch[0]) != std::string_view::npos) out.push_back('_');
    else out.append(ch);
    i += length;
    ++characters;
  }
  return out;
}

Status DbManager::perform_export(const ExportConfig& config) { return perform_export(config, nullptr); }

Status DbManager::perform_export(const ExportConfig& config, std::vector<std::string>* unwritten) {
  KAVRIN_TRY(db, lookup(config.connection_id));
  const DbType kind = kind_of(config.connection_id).value_or(DbType::MySQL);

  if (config.source_type == "multi") {
    if (!config.source_tables) return make_error("No tables specified for multi-table export");
    XlsxBook book(config.output_path);
    if (!book.get()) return make_error(lxw_text(LXW_ERROR_MEMORY_MALLOC_FAILED));
    XlsxBookState state(book.get());
    state.unwritten = unwritten;
    for (const auto& table : *config.source_tables) {
      const std::string name = sanitize_sheet_name(table);
      if (name.empty()) return make_error("Worksheet name cannot be empty.");
      if (lxw_error e = workbook_validate_sheet_name(book.get(), name.c_str()); e != LXW_NO_ERROR) {
        return make_error(lxw_text(e));
      }
      lxw_worksheet* sheet = workbook_add_worksheet(book.get(), name.c_str());
      if (!sheet) return make_error(lxw_text(LXW_ERROR_MEMORY_MALLOC_FAILED));
      XlsxSheetWriter writer(sheet, std::nullopt, kind, state, fmt::format("Sheet \"{}\", ", name));
      KAVRIN_CHECK(stream_export(*db, select_all(kind, table), table, config.catalog, config.schema,
                                 [&](const QueryResult& piece) { return writer.write(piece); }));
      KAVRIN_CHECK(writer.finish());
    }
    return book.save(state);
  }

  // The format is known before any statement runs.
  if (config.output_format != "excel" && config.output_format != "csv" && config.output_format != "sql") {
    return make_error(fmt::format("Unsupported export format: {}", config.output_format));
  }

  // The rows reach `write` in pieces, read from the statement or the stash.
  auto export_rows = [&](const PieceWriteFn& write) -> Status {
    if (config.source_type == "table") {
      if (!config.source_name) return make_error("Table name missing");
      return stream_export(*db, select_all(kind, *config.source_name), *config.source_name, config.catalog,
                           config.schema, write);
    }
    if (config.source_type == "current") {
      auto stashed = stashed_export_data();
      if (!stashed) return make_error("No current result set found to export");
      return write(*stashed);
    }
    if (!config.query) return make_error("Query missing");
    return stream_export(*db, *config.query, std::nullopt, config.catalog, config.schema, write);
  };

  if (config.output_format == "excel") {
    XlsxBook book(config.output_path);
    if (!book.get()) return make_error(lxw_text(LXW_ERROR_MEMORY_MALLOC_FAILED));
    lxw_worksheet* sheet = workbook_add_worksheet(book.get(), nullptr);
    if (!sheet) return make_error(lxw_text(LXW_ERROR_MEMORY_MALLOC_FAILED));
    XlsxBookState state(book.get());
    state.unwritten = unwritten;
    XlsxSheetWriter writer(sheet, config.columns, kind, state);
    KAVRIN_CHECK(export_rows([&](const QueryResult& piece) { return writer.write(piece); }));
    KAVRIN_CHECK(writer.finish());
    return book.save(state);
  }
  if (config.output_format == "csv") {
    CsvWriter writer(config, kind, unwritten);
    KAVRIN_CHECK(writer.open());
    KAVRIN_CHECK(export_rows([&](const QueryResult& piece) { return writer.write(piece); }));
    return writer.commit();
  }
  SqlWriter writer(config, kind);
  KAVRIN_CHECK(writer.open());
  if (config.source_type == "table" && config.source_name) writer.leave_to_server(computed_columns(*db, kind, config));
  const auto write = [&](const QueryResult& piece) { return writer.write(piece); };
  if (kind == DbType::SQLite && config.source_type == "table" && config.source_name) {
    // The table's columns first, then every value as its own literal.
    KAVRIN_TRY(shape, db->execute_query(select_all(kind, *config.source_name) + " LIMIT 0", *config.source_name,
                                        config.catalog, config.schema, {}));
    writer.take_literals();
    KAVRIN_CHECK(stream_export(*db, select_sqlite_literals(shape.columns, *config.source_name),
                               *config.source_name, config.catalog, config.schema, write));
    return writer.commit();
  }
  KAVRIN_CHECK(export_rows(write));
  return writer.commit();
}

}  // namespace kavrin
