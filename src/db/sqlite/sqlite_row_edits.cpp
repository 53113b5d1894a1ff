// insert_row and update_row: values bound by their kind, display copies with literals.

#include "db/sqlite/sqlite_row_edits.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "db/batched_inserter.hpp"
#include "db/edit_values.hpp"
#include "db/sqlite/sqlite_borrowed.hpp"
#include "db/sqlite/sqlite_conversion.hpp"
#include "db/sqlite/sqlite_table_info.hpp"
#include "db/sqlite/sqlite_database.hpp"
#include "db/utils.hpp"

namespace kavrin::db::sqlite {

std::optional<std::string> val_to_opt_string(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

using Params = std::vector<std::optional<std::string>>;

// One value as it is bound: by its JSON kind, so that a key matches what was
// read (SQLite compares 1 and '1' as different values in a column without an
// affinity, and a flag shown as true is stored as 1), and a hex text sent
// back to a column that can hold bytes as the bytes it shows.
struct Bound {
  enum class Kind { Null, Integer, Real, Text, Blob } kind = Kind::Null;
  int64_t integer = 0;
  double real = 0;
  std::string owned;      // Text and Blob made for the binding
  std::string_view view;  // or a view of the value's own text, which outlives the step
  bool borrows = false;
  std::string_view text() const { return borrows ? view : std::string_view(owned); }
};

bool holds_bytes(ColumnKind kind) {
  return kind != ColumnKind::Text && kind != ColumnKind::Date && kind != ColumnKind::Time &&
         kind != ColumnKind::DateTime;
}

// A numeric column shows a stored infinity as the word.
bool holds_infinity(ColumnKind kind) {
  return kind == ColumnKind::Real || kind == ColumnKind::Integer || kind == ColumnKind::Boolean;
}

std::optional<double> infinity_of(std::string_view text) {
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

// Which texts bind as what they spell rather than as themselves.
struct TextReading {
  bool hex_as_bytes = false;
  bool infinity_as_real = false;
  bool words_as_flag = false;  // true and false
};

// The grid sends back what it showed: bytes as hex in any column that can
// hold them, an infinity as its word in a numeric one, a flag as its word.
TextReading shown_reading(ColumnKind kind) {
  return {holds_bytes(kind), holds_infinity(kind), kind == ColumnKind::Boolean};
}

// A file's text is text, as sqlite3's own .import keeps it, except where it
// spells what our exports write for a value: only a column declared for bytes
// takes hex as the bytes, only a column of REAL affinity the words for the
// infinities, and only a BOOLEAN column true and false as the flag.
TextReading file_reading(std::string_view declared_type) {
  const ColumnKind kind = column_kind(declared_type);
  return {kind == ColumnKind::Blob, type_affinity(declared_type) == TypeAffinity::Real, kind == ColumnKind::Boolean};
}

Bound bound_value(const CellValue& value, TextReading reading) {
  Bound b;
  switch (value.kind) {
    case CellValue::Kind::Null:
      break;
    case CellValue::Kind::Boolean:
    case CellValue::Kind::Integer:
      b.kind = Bound::Kind::Integer;
      b.integer = value.integer;
      break;
    case CellValue::Kind::Real:
      b.kind = Bound::Kind::Real;
      b.real = value.real;
      break;
    case CellValue::Kind::Text:
      if (reading.words_as_flag && (value.text == "true" || value.text == "false")) {
        b.kind = Bound::Kind::Integer;
        b.integer = value.text == "true" ? 1 : 0;
      } else if (auto infinity = reading.infinity_as_real ? infinity_of(value.text) : std::nullopt) {
        b.kind = Bound::Kind::Real;
        b.real = *infinity;
      } else if (auto bytes = reading.hex_as_bytes ? hex_literal_bytes(value.text) : std::nullopt) {
        b.kind = Bound::Kind::Blob;
        b.owned = std::move(*bytes);
      } else {
        b.kind = Bound::Kind::Text;
        b.view = value.text;
        b.borrows = true;
      }
      break;
    case CellValue::Kind::Unsigned:  // beyond 64 bits signed: only its digits hold it
      b.kind = Bound::Kind::Text;
      b.owned = std::to_string(value.unsigned_integer);
      break;
    case CellValue::Kind::Document:
      b.kind = Bound::Kind::Text;
      b.owned = value.document ? *val_to_opt_string(*value.document) : "null";
      break;
  }
  return b;
}

Bound bound_value(const Json& value, ColumnKind kind) {
  return bound_value(cell_value_of(value), shown_reading(kind));
}

Status bind(Statement& stmt, int index, const Bound& b) {
  switch (b.kind) {
    case Bound::Kind::Null: return stmt.bind_text(index, std::nullopt);
    case Bound::Kind::Integer: return stmt.bind_int64(index, b.integer);
    case Bound::Kind::Real: return stmt.bind_double(index, b.real);
    case Bound::Kind::Text: return stmt.bind_text(index, b.text());
    case Bound::Kind::Blob: return stmt.bind_blob(index, b.text());
  }
  return {};
}

// SQLite types each value, not each column, and the grid shows values of
// different storage classes alike: the text "0x41" and the blob X'41', the
// integer 2 and 1 in a BOOLEAN column (both true), 1 and 1.0. What the grid
// sends back is matched against what is stored by how it is shown: a
// condition true only for a stored value that reads as `value`, with the
// values it binds; nothing when every value of its kind reads apart (null).
struct ShownAs {
  std::string condition;
  std::vector<Bound> params;
};

std::optional<ShownAs> shown_as(const std::string& column, const Json& value, ColumnKind kind) {
  ShownAs out;
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) {
    if (kind != ColumnKind::Boolean) return std::nullopt;  // only flags are shown as true and false
    out.condition = "(typeof(" + column + ") = 'integer' AND (" + column + " <> 0) = ?)";
    out.params.push_back(bound_value(value, kind));
    return out;
  }
  if (value.is_number()) {
    // 1 and 1.0 are one number to the grid.
    out.condition = "(typeof(" + column + ") IN ('integer', 'real') AND " + column + " = ?)";
    Bound number = bound_value(value, kind);
    if (number.kind == Bound::Kind::Text) return std::nullopt;  // beyond 64 bits: only text reads so
    out.params.push_back(std::move(number));
    return out;
  }
  Bound text;
  text.kind = Bound::Kind::Text;
  if (value.is_string()) {
    text.view = value.get_ref<const std::string&>();
    text.borrows = true;
  } else {
    text.owned = *val_to_opt_string(value);
  }
  out.condition = "((typeof(" + column + ") = 'text' AND " + column + " = ? COLLATE BINARY)";
  auto bytes = hex_literal_bytes(text.text());
  const auto infinity = infinity_of(text.text());
  out.params.push_back(std::move(text));
  if (infinity) {
    out.condition += " OR (typeof(" + column + ") = 'real' AND " + column + " = ?)";
    Bound real;
    real.kind = Bound::Kind::Real;
    real.real = *infinity;
    out.params.push_back(std::move(real));
  }
  if (bytes) {
    // Bytes shown as hex: a blob, or a text that is not UTF-8 in a column of bytes.
    out.condition += " OR (typeof(" + column + ") = 'blob' AND " + column + " = ?)";
    Bound blob;
    blob.kind = Bound::Kind::Blob;
    blob.owned = std::move(*bytes);
    if (holds_bytes(kind)) {
      out.condition += " OR (typeof(" + column + ") = 'text' AND CAST(" + column + " AS BLOB) = ?)";
      out.params.push_back(blob);
    }
    out.params.push_back(std::move(blob));
  }
  out.condition += ")";
  return out;
}

// Declared kind of each column of the table; a column not found binds by its value alone.
std::unordered_map<std::string, ColumnKind> column_kinds(Connection& conn, std::string_view table) {
  std::unordered_map<std::string, ColumnKind> kinds;
  if (auto info = read_table_info(conn, table); info.ok()) {
    for (const auto& c : *info) kinds.emplace(c.name, column_kind(c.type));
  }
  return kinds;
}

ColumnKind kind_of(const std::unordered_map<std::string, ColumnKind>& kinds, const std::string& column) {
  auto it = kinds.find(column);
  return it == kinds.end() ? ColumnKind::Other : it->second;
}

// Runs one statement with its values and answers the rows it changed.
Result<uint64_t> run_edit(const Borrowed& conn, const std::string& sql, const std::vector<Bound>& params) {
  KAVRIN_TRY(stmt, conn->prepare(sql));
  if (!stmt) return conn.fail(make_error("empty statement"));
  for (size_t i = 0; i < params.size(); ++i) KAVRIN_CHECK(bind(stmt, static_cast<int>(i + 1), params[i]));
  auto stepped = stmt.step();
  while (stepped.ok() && stepped.value()) stepped = stmt.step();
  if (!stepped.ok()) return conn.fail(std::move(stepped).take_error());
  return static_cast<uint64_t>(sqlite3_changes64(conn->get()));
}

template <class Item, class Fn>
std::string joined(const std::vector<Item>& items, Fn&& fn) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += fn(items[i]);
  }
  return out;
}

// An import's INSERT, prepared once on one held connection.
class SqliteBatchTarget final : public BatchTarget {
 public:
  SqliteBatchTarget(Borrowed conn, Statement stmt, std::vector<TextReading> readings)
      : conn_(std::move(conn)), stmt_(std::move(stmt)), readings_(std::move(readings)) {}

  Status begin() override { return conn_.check(conn_->exec("BEGIN IMMEDIATE")); }

  RowRun run(std::span<const CellValue> values) override {
    const bool in_batch = conn_->in_transaction();
    sqlite3_reset(stmt_.get());
    bound_.clear();
    for (size_t i = 0; i < values.size() && i < readings_.size(); ++i) {
      bound_.push_back(bound_value(values[i], readings_[i]));
    }
    RowRun out;
    for (size_t i = 0; i < bound_.size() && out.status.ok(); ++i) out.status = bind(stmt_, static_cast<int>(i + 1), bound_[i]);
    if (out.status.ok()) {
      auto stepped = stmt_.step();
      while (stepped.ok() && stepped.value()) stepped = stmt_.step();
      if (!stepped.ok()) out.status = conn_.fail(std::move(stepped).take_error());
    }
    // A conflict clause of ROLLBACK ends the whole transaction, not just the statement.
    out.batch_lost = !out.status.ok() && in_batch && !conn_->in_transaction();
    return out;
  }

  Status commit() override { return conn_.check(conn_->exec("COMMIT")); }

  // A COMMIT refused for a deferred foreign key leaves the transaction open.
  void rollback() override {
    if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
  }

 private:
  Borrowed conn_;
  Statement stmt_;
  std::vector<TextReading> readings_;
  std::vector<Bound> bound_;  // the bound texts live until the next row
};

}  // namespace

Result<RowEditResult> SqliteDatabase::insert_row(std::string_view table, ValueMap row, OptText, OptText,
                                                 std::stop_token stop) {
  // Sorted so that the statement and its display copy are the same on every call.
  std::vector<std::pair<std::string, Json>> entries(row.begin(), row.end());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Params params;
  for (const auto& [column, value] : entries) params.push_back(val_to_opt_string(value));

  const std::string head = "INSERT INTO " + quote_backtick(table) + " (" +
                           joined(entries, [](const auto& e) { return quote_backtick(e.first); }) + ") VALUES (";
  const std::string sql = head + joined(params, [](const auto&) { return std::string("?"); }) + ")";
  const std::string display = head + joined(params, [](const auto& p) { return display_literal(p); }) + ")";

  KAVRIN_TRY(conn, Borrowed::take(*pool_, stop));
  const auto kinds = column_kinds(conn.conn(), table);
  std::vector<Bound> bound;
  for (const auto& [column, value] : entries) bound.push_back(bound_value(value, kind_of(kinds, column)));
  KAVRIN_TRY(changed, run_edit(conn, sql, bound));
  return RowEditResult{changed, display};
}

Result<std::unique_ptr<RowInserter>> SqliteDatabase::start_insert(std::string_view table,
                                                                  std::vector<std::string> columns, OptText catalog,
                                                                  OptText schema, RowOutcomeFn on_outcome,
                                                                  std::stop_token stop) {
  if (columns.empty()) {
    return Database::start_insert(table, std::move(columns), std::move(catalog), std::move(schema),
                                  std::move(on_outcome), std::move(stop));
  }
  const std::string sql = "INSERT INTO " + quote_backtick(table) + " (" +
                          joined(columns, [](const std::string& c) { return quote_backtick(c); }) + ") VALUES (" +
                          joined(columns, [](const std::string&) { return std::string("?"); }) + ")";
  KAVRIN_TRY(conn, Borrowed::take(*pool_, stop));
  std::unordered_map<std::string, std::string> declared;
  if (auto info = read_table_info(conn.conn(), table); info.ok()) {
    for (const auto& c : *info) declared.emplace(c.name, c.type);
  }
  std::vector<TextReading> readings;
  for (const auto& c : columns) {
    auto it = declared.find(c);
    // A column not found binds by its value alone, as an untyped one.
    readings.push_back(file_reading(it == declared.end() ? std::string_view() : std::string_view(it->second)));
  }
  auto prepared = conn->prepare(sql);
  if (!prepared.ok()) return conn.fail(std::move(prepared).take_error());
  if (!*prepared) return make_error("empty statement");
  auto target = std::make_unique<SqliteBatchTarget>(std::move(conn), std::move(prepared).value(), std::move(readings));
  // Each COMMIT waits for the disk: large transactions, still ended often
  // enough that progress and other readers see rows coming.
  const BatchLimits limits{25000, std::chrono::milliseconds(500)};
  return std::unique_ptr<RowInserter>(
      std::make_unique<BatchedInserter>(std::move(target), std::move(on_outcome), limits, std::move(stop)));
}

Result<RowEditResult> SqliteDatabase::update_row(std::string_view table, ValueMap primary_keys,
                                                 std::string_view column, Json value, OptText, OptText,
                                                 std::stop_token stop) {
  if (primary_keys.empty()) return make_error(std::string(kUpdateWithoutKey));
  std::vector<std::pair<std::string, Json>> keys(primary_keys.begin(), primary_keys.end());
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  Params params{val_to_opt_string(value)};
  for (const auto& [name, key_value] : keys) params.push_back(val_to_opt_string(key_value));

  std::string display =
      "UPDATE " + quote_backtick(table) + " SET " + quote_backtick(column) + " = " + display_literal(params[0]) +
      " WHERE ";
  for (size_t i = 0; i < keys.size(); ++i) {
    display += (i ? " AND " : "") + quote_backtick(keys[i].first) + " = " + display_literal(params[i + 1]);
  }

  KAVRIN_TRY(conn, Borrowed::take(*pool_, stop));
  const auto kinds = column_kinds(conn.conn(), table);
  const ColumnKind set_kind = kind_of(kinds, std::string(column));
  const std::string set_column = quote_backtick(column);
  std::vector<Bound> bound;
  std::string sql = "UPDATE " + quote_backtick(table) + " SET " + set_column + " = ";
  // A value sent back as it is shown keeps the stored one, storage class and all.
  if (auto same = shown_as(set_column, value, set_kind)) {
    sql += "CASE WHEN " + same->condition + " THEN " + set_column + " ELSE ? END";
    bound = std::move(same->params);
  } else {
    sql += "?";
  }
  bound.push_back(bound_value(value, set_kind));
  sql += " WHERE ";
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto& [name, key_value] = keys[i];
    const std::string key_column = quote_backtick(name);
    sql += i ? " AND " : "";
    if (auto same = shown_as(key_column, key_value, kind_of(kinds, name))) {
      sql += same->condition;
      for (auto& b : same->params) bound.push_back(std::move(b));
    } else {
      sql += key_column + " = ?";
      bound.push_back(bound_value(key_value, kind_of(kinds, name)));
    }
  }

  // In a transaction, so that an edit whose key matches several rows changes none of them.
  KAVRIN_CHECK(conn.check(conn->exec("BEGIN IMMEDIATE")));
  auto changed = run_edit(conn, sql, bound);
  const bool keep = changed.ok() && changed.value() == 1;
  if (auto ended = conn->exec(keep ? "COMMIT" : "ROLLBACK"); !ended.ok()) {
    (void)conn->exec("ROLLBACK");
    if (changed.ok()) return conn.fail(std::move(ended).take_error());
  }
  if (!changed.ok()) return std::move(changed).take_error();
  KAVRIN_CHECK(check_one_row(changed.value()));
  return RowEditResult{changed.value(), display};
}

}  // namespace kavrin::db::sqlite
