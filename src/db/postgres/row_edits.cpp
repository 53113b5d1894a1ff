// Row inserts and updates from the result grid: every value a bound parameter, with a display copy
// of the statement that shows the values as literals.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/edit_values.hpp"
#include "db/postgres/foreign_key_check.hpp"
#include "db/postgres/postgres_database.hpp"
#include "db/utils.hpp"

namespace kavrin::db::postgres {

namespace {

// "\"schema\".\"table\"" when a schema is given (even an empty one), else "\"table\"".
std::string table_reference(std::string_view table, const OptText& schema) {
  if (schema) return quote_double(*schema) + "." + quote_double(table);
  return quote_double(table);
}

// Replaces $1, $2, ... with the literals of their values. Placeholders are only ours: names are
// quoted identifiers, and a "$" inside one is skipped with the identifier.
std::string display_copy(std::string_view sql, const Params& params) {
  std::string out;
  out.reserve(sql.size() + 16 * params.size());
  for (size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '"') {
      const size_t start = i++;
      while (i < sql.size()) {
        if (sql[i] == '"' && i + 1 < sql.size() && sql[i + 1] == '"') {
          i += 2;
        } else if (sql[i] == '"') {
          ++i;
          break;
        } else {
          ++i;
        }
      }
      out.append(sql.substr(start, i - start));
      continue;
    }
    if (c == '$' && i + 1 < sql.size() && sql[i + 1] >= '1' && sql[i + 1] <= '9') {
      size_t j = i + 1;
      size_t n = 0;
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') n = n * 10 + static_cast<size_t>(sql[j++] - '0');
      if (n >= 1 && n <= params.size()) {
        out += display_literal(params[n - 1]);
        i = j;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kNumericOid = 1700;
constexpr Oid kJsonOid = 114;
constexpr Oid kDateOid = 1082;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestamptzOid = 1184;

// The type of each named column, from the header of an empty read of them; a
// failed read leaves the map empty, and the edit itself reports the error.
// A read that lost the connection or was cancelled ends the edit with its own
// text; any other failure is left for the edit's statement to report.
Result<std::unordered_map<std::string, Oid>> column_types(PgConnection& conn, const std::string& table_ref,
                                                          const std::vector<std::string>& columns,
                                                          const std::stop_token& stop) {
  std::unordered_map<std::string, Oid> types;
  std::string list;
  for (const auto& c : columns) list += (list.empty() ? "" : ", ") + quote_double(c);
  auto read = conn.query(fmt::format("SELECT {} FROM {} LIMIT 0", list, table_ref), {}, stop);
  if (!read.ok() && conn.poisoned()) return std::move(read).take_error();
  if (!read.ok()) return types;
  const PGresult* r = read->get();
  for (int i = 0; i < PQnfields(r); ++i) types.emplace(PQfname(r, i), PQftype(r, i));
  return types;
}

// The text a value is bound as for a column of type `oid`: hex shown for bytes
// in bytea's own hex input form, true/false as 1/0 for integer columns,
// anything else as `val_to_opt_string` gives it.
std::optional<std::string> bound_text(const Json& value, std::optional<Oid> oid) {
  if (oid == kByteaOid && value.is_string()) {
    if (auto bytes = hex_literal_bytes(value.get_ref<const std::string&>())) return "\\x" + bytes_to_hex(*bytes);
  }
  // A BC date is shown with an astronomical year, which the server does not read.
  if ((oid == kDateOid || oid == kTimestampOid || oid == kTimestamptzOid) && value.is_string()) {
    if (auto dated = pg_dated_text(value.get_ref<const std::string&>())) return dated;
  }
  const bool integer = oid == kInt2Oid || oid == kInt4Oid || oid == kInt8Oid || oid == kNumericOid;
  if (integer && value.is_boolean()) return std::string(value.get<bool>() ? "1" : "0");
  if (oid == kBoolOid && value.is_number_integer()) return std::string(value.get<int64_t>() != 0 ? "true" : "false");
  return val_to_opt_string(value);
}

struct TypedValues {
  std::unordered_map<std::string, Oid> types;
  std::optional<Oid> of(const std::string& column) const {
    auto it = types.find(column);
    if (it == types.end()) return std::nullopt;
    return it->second;
  }
};

std::string nul_in_column(std::string_view column) { return fmt::format("{} (column `{}`)", kNulInText, column); }

// A value holding NUL is refused by its column's name before anything is sent.
Status refuse_nul(const std::optional<std::string>& bound, std::string_view column) {
  if (bound && bound->find('\0') != std::string::npos) return make_error(nul_in_column(column));
  return {};
}

}  // namespace

std::optional<std::string> val_to_opt_string(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<RowEditResult> PostgreSqlDatabase::insert_row(std::string_view table, ValueMap row, OptText /*catalog*/,
                                                     OptText schema, std::stop_token stop) {
  KAVRIN_TRY(conn, acquire(stop));
  // Without a schema the table is found on the server's default path, whatever an earlier
  // operation left on this connection.
  if (!schema) KAVRIN_CHECK(use_schema(*conn, std::nullopt, stop));
  const std::string ref = table_reference(table, schema);
  std::vector<std::string> names;
  for (const auto& entry : row) names.push_back(entry.first);
  std::unordered_map<std::string, Oid> column_oids;
  if (!names.empty()) {
    KAVRIN_TRY(read, column_types(*conn, ref, names, stop));
    column_oids = std::move(read);
  }
  const TypedValues typed{std::move(column_oids)};

  std::string columns;
  std::string placeholders;
  Params params;
  Params bound;
  params.reserve(row.size());
  size_t n = 0;
  for (const auto& [name, value] : row) {
    if (n > 0) {
      columns += ", ";
      placeholders += ", ";
    }
    columns += quote_double(name);
    placeholders += fmt::format("${}", ++n);
    params.push_back(val_to_opt_string(value));
    bound.push_back(bound_text(value, typed.of(name)));
    KAVRIN_CHECK(refuse_nul(bound.back(), name));
  }
  const std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", ref, columns, placeholders);
  KAVRIN_TRY(affected, conn->execute(sql, bound, stop));
  return RowEditResult{affected, display_copy(sql, params)};
}

namespace {

// The bytes COPY's text format writes escaped, and NUL, which no field can hold.
constexpr std::array<bool, 256> kCopySpecial = [] {
  std::array<bool, 256> special{};
  for (unsigned char c : {'\\', '\t', '\n', '\r', '\0'}) special[c] = true;
  return special;
}();

// A text as a field of COPY's text format; false when it holds NUL.
bool append_copy_text(std::string& out, std::string_view v) {
  size_t plain = 0;
  while (plain < v.size() && !kCopySpecial[static_cast<unsigned char>(v[plain])]) ++plain;
  out.append(v.substr(0, plain));
  for (char c : v.substr(plain)) {
    switch (c) {
      case '\0': return false;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return true;
}

bool append_copy_field(std::string& out, const std::optional<std::string>& value) {
  if (value) return append_copy_text(out, *value);
  out += "\\N";
  return true;
}

// One cell as the field `bound_text` would give it; false when that holds NUL.
// Texts and integers are written from the cell itself where the column's type
// takes them as they are.
bool append_copy_cell(std::string& out, const CellValue& cell, std::optional<Oid> oid) {
  switch (cell.kind) {
    case CellValue::Kind::Null:
      out += "\\N";
      return true;
    case CellValue::Kind::Text:
      if (oid != kByteaOid && oid != kDateOid && oid != kTimestampOid && oid != kTimestamptzOid) {
        return append_copy_text(out, cell.text);
      }
      break;
    case CellValue::Kind::Integer:
      if (oid != kBoolOid) {
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, cell.integer).ptr);
        return true;
      }
      break;
    default:
      break;
  }
  return append_copy_field(out, bound_text(to_json(cell), oid));
}

// A line of COPY's text format (without its line end) back as the values it holds.
Params copy_fields(std::string_view line) {
  Params out;
  std::string field;
  bool escaped = false, null = false;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || (!escaped && line[i] == '\t')) {
      out.push_back(null ? std::nullopt : std::optional<std::string>(std::move(field)));
      field.clear();
      null = false;
      continue;
    }
    const char c = line[i];
    if (escaped) {
      escaped = false;
      switch (c) {
        case 'N': null = true; break;
        case 't': field.push_back('\t'); break;
        case 'n': field.push_back('\n'); break;
        case 'r': field.push_back('\r'); break;
        default: field.push_back(c);
      }
    } else if (c == '\\') {
      escaped = true;
    } else {
      field.push_back(c);
    }
  }
  return out;
}

// COPY applies none of a table's rules: a table with ON INSERT rules takes its
// rows by INSERT, as a user's INSERT would store them.
bool has_insert_rules(PgConnection& conn, const std::string& table_ref, const std::stop_token& stop) {
  auto rules = conn.query("SELECT 1 FROM pg_catalog.pg_rewrite WHERE ev_class = $1::regclass AND ev_type = '3' LIMIT 1",
                          {table_ref}, stop);
  return rules.ok() && PQntuples(rules->get()) > 0;
}

}  // namespace

// An import's rows go in a batch at a time, each batch one implicit
// transaction: by COPY, streamed to the server while the next rows are read,
// or by the prepared INSERT in one pipelined run where COPY would not store
// what an INSERT does (rules) or is refused (a view). A batch the server
// refuses is loaded again in parts: the rows before the row it names, that
// row alone through the prepared INSERT (so its outcome and its text are what
// a single INSERT gives), then the rest; a COPY refused at its end without a
// row (a foreign key) runs its rows through the prepared INSERT to learn the
// row, and only a refusal that still names none splits the part in halves. Each row's outcome is that of a committed part. A row
// holding NUL, which PostgreSQL text cannot, is refused before it is sent.
//
// A COPY refused at its end first asks the server, in one query per foreign
// key, which rows name a key that has no referenced row: the other rows go in
// by one COPY and those rows are tried alone, each with the text its own
// INSERT gets. Once a batch had such rows, every later batch is checked so
// before its COPY, which then seldom fails.
class PostgreSqlDatabase::BulkInserter final : public RowInserter {
 public:
  // Once `stop` is requested nothing more is sent, and the rows whose batch
  // had not committed are not told: none of them went in.
  BulkInserter(Held conn, std::unique_ptr<PgConnection::StopWatch> watch, std::string table_ref, std::string copy_sql,
               bool copy_usable, std::vector<std::string> columns, std::vector<std::optional<Oid>> types,
               RowOutcomeFn on_outcome, std::stop_token stop)
      : conn_(std::move(conn)), watch_(std::move(watch)), table_ref_(std::move(table_ref)),
        copy_sql_(std::move(copy_sql)), copy_usable_(copy_usable), columns_(std::move(columns)),
        types_(std::move(types)), on_outcome_(std::move(on_outcome)), stop_(std::move(stop)) {}
  ~BulkInserter() override {
    // A stopped connection is closed, which ends its COPY on the server.
    if (conn_->poisoned()) return;
    if (copying_) (void)conn_->end_copy(/*abandon=*/true);
    (void)conn_->execute("DEALLOCATE " + kName, {}, {});
  }

  static inline const std::string kName = "kavrin_import_insert";

  void insert(std::vector<Json> values) override { insert_cells(cell_values_of(values)); }

  void insert_cells(std::span<const CellValue> values) override {
    if (stop_.stop_requested()) return;
    if (!open_) {
      open_ = true;
      started_ = std::chrono::steady_clock::now();
      if (copy_usable_ && !check_keys_first_) {
        refused_ = conn_->begin_copy(copy_sql_);
        copying_ = !refused_;
      }
    }
    const size_t row_start = buffer_.size();
    std::optional<size_t> nul_in;
    for (size_t i = 0; i < types_.size() && !nul_in; ++i) {
      if (i) buffer_.push_back('\t');
      if (i >= values.size()) {
        buffer_ += "\\N";
      } else if (!append_copy_cell(buffer_, values[i], types_[i])) {
        nul_in = i;
      }
    }
    if (nul_in) {
      buffer_.resize(row_start);
      nul_rows_.push_back({ends_.size(), *nul_in});
    } else {
      buffer_.push_back('\n');
      ends_.push_back(buffer_.size());
    }
    if (copying_ && buffer_.size() - sent_ >= kPieceBytes) {
      conn_->put_copy(std::string_view(buffer_).substr(sent_));
      sent_ = buffer_.size();
    }
    if (ends_.size() + nul_rows_.size() >= kBatchRows || buffer_.size() >= kBatchBytes ||
        std::chrono::steady_clock::now() - started_ >= kBatchTime) {
      settle();
    }
  }

  void finish() override {
    if (open_ && !stop_.stop_requested()) settle();
  }

 private:
  // Each batch ends waiting for the server to take what was sent: large
  // batches spend little of an import there, within the memory a batch's
  // retry keeps and a second between progress reports.
  static constexpr size_t kBatchRows = 100000;
  static constexpr size_t kBatchBytes = size_t{8} << 20;
  static constexpr size_t kPieceBytes = size_t{64} << 10;
  static constexpr std::chrono::milliseconds kBatchTime{1000};
  using Failure = PgConnection::CopyFailure;

  // A row refused for a NUL: it came before the batch's row `before`.
  struct NulRow {
    size_t before;
    size_t column;
  };

  size_t begin_of(size_t row) const { return row == 0 ? 0 : ends_[row - 1]; }
  std::string_view rows_text(size_t from, size_t to) const {
    return std::string_view(buffer_).substr(begin_of(from), ends_[to - 1] - begin_of(from));
  }

  std::optional<Failure> copy_rows(size_t from, size_t to) {
    if (auto refused = conn_->begin_copy(copy_sql_)) return refused;
    conn_->put_copy(rows_text(from, to));
    return conn_->end_copy();
  }

  // The rows through the prepared INSERT, in one run; a failure names the
  // refused row counted from 1, as COPY names its line.
  std::optional<Failure> insert_rows(size_t from, size_t to) {
    std::vector<Params> rows;
    rows.reserve(to - from);
    for (size_t i = from; i < to; ++i) {
      rows.push_back(copy_fields(rows_text(i, i + 1).substr(0, ends_[i] - begin_of(i) - 1)));
    }
    std::vector<const Params*> run;
    run.reserve(rows.size());
    for (const auto& row : rows) run.push_back(&row);
    conn_->send_run(kName, run);
    auto failure = conn_->read_run(run.size());
    if (!failure) return std::nullopt;
    return Failure{failure->row ? std::optional<uint64_t>(*failure->row + 1) : std::nullopt, std::move(failure->error)};
  }

  std::optional<Failure> load_rows(size_t from, size_t to) {
    return copy_usable_ ? copy_rows(from, to) : insert_rows(from, to);
  }

  void settle() {
    std::vector<Status> outcomes(ends_.size());
    size_t settled = outcomes.size();  // the rows whose outcome is final
    if (copying_) {
      conn_->put_copy(std::string_view(buffer_).substr(sent_));
      copying_ = false;
      if (auto failure = conn_->end_copy()) settled = settle_parts(std::move(failure), outcomes);
    } else if (refused_ && conn_->poisoned()) {
      settled = settle_parts(refused_, outcomes);
    } else if (!refused_ && copy_usable_ && check_keys_first_) {
      settled = settle_parts(std::nullopt, outcomes, /*check_keys=*/true);
    } else {
      // COPY itself is refused here (a view, for one): the rows go by INSERT from now on.
      if (refused_) copy_usable_ = false;
      settled = settle_parts(std::nullopt, outcomes);
    }
    size_t nul = 0;
    for (size_t row = 0; row <= settled; ++row) {
      for (; nul < nul_rows_.size() && nul_rows_[nul].before == row; ++nul) {
        on_outcome_(make_error(nul_in_column(columns_[nul_rows_[nul].column])));
      }
      if (row < settled) on_outcome_(outcomes[row]);
    }
    open_ = false;
    refused_.reset();
    buffer_.clear();
    ends_.clear();
    nul_rows_.clear();
    sent_ = 0;
  }

  // Loads the batch in parts, `first` the failure of the whole batch when it
  // was tried already: finds the refused rows, and every other row goes in.
  // Answers how many rows, from the first, have their final outcome: all of
  // them, unless a stop ended it (the parts go in row order).
  size_t settle_parts(std::optional<Failure> first, std::vector<Status>& outcomes, bool check_keys = false) {
    struct Part {
      size_t from, to;
      std::optional<Failure> known;  // the part's own failure, when it was already tried whole
      bool known_by_insert = false;  // that failure is an INSERT's own, which a row alone would meet
    };
    std::vector<Part> parts{{0, ends_.size(), std::move(first)}};
    if (check_keys && ends_.size() > 1 && settle_by_keys(0, ends_.size(), outcomes)) return outcomes.size();
    while (!parts.empty()) {
      Part part = std::move(parts.back());
      parts.pop_back();
      if (stop_.stop_requested()) return part.from;
      const size_t size = part.to - part.from;
      if (size == 0) continue;
      if (part.known) last_failure_ = part.known->error;
      if (conn_->poisoned()) {
        // The link is gone: no row of the part can have gone in.
        for (size_t i = part.from; i < part.to; ++i) outcomes[i] = make_error(last_failure_);
        continue;
      }
      if (size == 1) {
        // An INSERT's own failure is already the row's; COPY's text is not.
        outcomes[part.from] = (!copy_usable_ || part.known_by_insert) && part.known
                                  ? Status(make_error(part.known->error))
                                  : insert_alone(part.from);
        if (!outcomes[part.from].ok() && stop_.stop_requested()) return part.from;
        part_limit_ = outcomes[part.from].ok() ? std::min(kBatchRows, 2 * part_limit_) : 1;
        continue;
      }
      if (!part.known && size > part_limit_) {
        parts.push_back({part.from + part_limit_, part.to, std::nullopt});
        parts.push_back({part.from, part.from + part_limit_, std::nullopt});
        continue;
      }
      std::optional<Failure> failure = part.known ? std::move(part.known) : load_rows(part.from, part.to);
      if (failure && stop_.stop_requested()) return part.from;
      if (!failure) {
        part_limit_ = std::min(kBatchRows, 2 * part_limit_);
        continue;
      }
      last_failure_ = failure->error;
      bool by_insert = !copy_usable_;
      if (!by_insert && !(failure->line && *failure->line <= size) && !conn_->poisoned() &&
          settle_by_keys(part.from, part.to, outcomes)) {
        continue;
      }
      if (!by_insert && insert_names_rows_ && !(failure->line && *failure->line <= size) && !conn_->poisoned()) {
        // A check made at COPY's end (a foreign key) names no line: the same
        // rows through the pipelined INSERT stop at the row refused, and say
        // which. Halving instead would send the rows again for every level.
        failure = insert_rows(part.from, part.to);
        by_insert = true;
        if (!failure) {
          part_limit_ = std::min(kBatchRows, 2 * part_limit_);
          continue;
        }
        last_failure_ = failure->error;
        // A check deferred to the commit names no row either way: halving alone from now on.
        if (!failure->line) insert_names_rows_ = false;
      }
      if (failure->line && *failure->line <= size) {
        const size_t bad = part.from + static_cast<size_t>(*failure->line) - 1;
        part_limit_ = std::max<size_t>(1, 2 * (bad - part.from));
        parts.push_back({bad + 1, part.to, std::nullopt});
        // The rows before it go in first, so the row alone meets what it met in the run.
        if (by_insert) parts.push_back({bad, bad + 1, std::move(failure), true});
        else parts.push_back({bad, bad + 1, std::nullopt});
        parts.push_back({part.from, bad, std::nullopt});
      } else {
        const size_t middle = part.from + size / 2;
        part_limit_ = std::max<size_t>(1, size / 2);
        parts.push_back({middle, part.to, std::nullopt});
        parts.push_back({part.from, middle, std::nullopt});
      }
    }
    return outcomes.size();
  }

  // Rows [from, to) by their foreign keys: the rows whose key has no
  // referenced row are set aside, the others go in by one COPY, then each set
  // aside is tried alone, in file order. False when that could not be done
  // (no key to check, a failed query, or the other rows were refused too):
  // nothing went in and the part is decided as before.
  bool settle_by_keys(size_t from, size_t to, std::vector<Status>& outcomes) {
    if (!key_checks_) {
      auto checks = foreign_key_checks(*conn_, table_ref_, columns_, stop_);
      key_checks_ = checks.ok() ? std::move(*checks) : std::vector<ForeignKeyCheck>{};
    }
    if (key_checks_->empty()) return false;
    std::vector<Params> rows;
    rows.reserve(to - from);
    for (size_t i = from; i < to; ++i) {
      rows.push_back(copy_fields(rows_text(i, i + 1).substr(0, ends_[i] - begin_of(i) - 1)));
    }
    auto aside = rows_missing_keys(*conn_, *key_checks_, rows, stop_);
    // No row to set aside: what refused the part is no missing key.
    if (!aside || aside->empty() || stop_.stop_requested()) return false;
    // The rows between those set aside, laid end to end.
    std::string others;
    size_t next = from;
    for (size_t a : *aside) {
      if (from + a > next) others.append(rows_text(next, from + a));
      next = from + a + 1;
    }
    if (to > next) others.append(rows_text(next, to));
    if (!others.empty()) {
      if (conn_->begin_copy(copy_sql_)) return false;
      conn_->put_copy(others);
      if (auto failure = conn_->end_copy()) {
        last_failure_ = failure->error;
        return false;
      }
    }
    check_keys_first_ = true;
    // The others went in: each row set aside is tried alone, in file order.
    for (size_t a : *aside) {
      outcomes[from + a] = stop_.stop_requested() ? Status(query_cancelled()) : insert_alone(from + a);
    }
    part_limit_ = std::min(kBatchRows, 2 * part_limit_);
    return true;
  }

  Status insert_alone(size_t row) {
    auto failure = insert_rows(row, row + 1);
    if (!failure) return {};
    last_failure_ = failure->error;
    return make_error(std::move(failure->error));
  }

  Held conn_;
  std::unique_ptr<PgConnection::StopWatch> watch_;  // ends before the connection goes back
  std::string table_ref_;
  std::string copy_sql_;
  bool copy_usable_;
  std::vector<std::string> columns_;
  std::vector<std::optional<Oid>> types_;
  RowOutcomeFn on_outcome_;
  std::stop_token stop_;
  bool open_ = false;
  bool copying_ = false;             // the open batch's COPY is under way
  std::optional<Failure> refused_;   // the open batch's COPY did not start
  std::string buffer_;               // the open batch's rows in COPY's text format
  std::vector<size_t> ends_;         // where each of its rows ends in buffer_
  std::vector<NulRow> nul_rows_;     // its rows refused before they were sent
  // After a refusal a part is tried at most twice the size of what went
  // through before it, and twice the last size after each part that goes in:
  // where every row is refused, each costs one round trip, not a resend of
  // all the rows after it.
  size_t part_limit_ = kBatchRows;
  bool insert_names_rows_ = true;  // an INSERT's refusal has named its row
  std::optional<std::vector<ForeignKeyCheck>> key_checks_;  // read when first needed
  bool check_keys_first_ = false;  // a batch had rows whose keys were missing
  std::string last_failure_ = "the server did not answer";
  size_t sent_ = 0;                  // how much of buffer_ went to the server
  std::chrono::steady_clock::time_point started_;
};

Result<std::unique_ptr<RowInserter>> PostgreSqlDatabase::start_insert(std::string_view table,
                                                                      std::vector<std::string> columns,
                                                                      OptText catalog, OptText schema,
                                                                      RowOutcomeFn on_outcome, std::stop_token stop) {
  if (columns.empty()) {
    return Database::start_insert(table, std::move(columns), std::move(catalog), std::move(schema),
                                  std::move(on_outcome), std::move(stop));
  }
  KAVRIN_TRY(conn, acquire(stop));
  // The prepare below waits on a locked table as COPY does: a stop cancels either.
  auto watch = std::make_unique<PgConnection::StopWatch>(*conn, stop);
  if (!schema) KAVRIN_CHECK(use_schema(*conn, std::nullopt, stop));
  const std::string ref = table_reference(table, schema);
  KAVRIN_TRY(column_oids, column_types(*conn, ref, columns, stop));
  const TypedValues typed{std::move(column_oids)};
  std::vector<std::optional<Oid>> types;
  std::string names;
  std::string placeholders;
  for (size_t i = 0; i < columns.size(); ++i) {
    names += (i ? ", " : "") + quote_double(columns[i]);
    placeholders += fmt::format("{}${}", i ? ", " : "", i + 1);
    types.push_back(typed.of(columns[i]));
  }
  // COPY writes the file's value into an identity column declared GENERATED
  // ALWAYS; a row tried alone goes in as COPY takes it. A server before 10
  // has neither such columns nor the clause.
  const std::string into = fmt::format("INSERT INTO {} ({}) ", ref, names);
  const std::string values = fmt::format("VALUES ({})", placeholders);
  if (!conn->prepare(BulkInserter::kName, into + "OVERRIDING SYSTEM VALUE " + values).ok()) {
    if (stop.stop_requested()) return query_cancelled();
    KAVRIN_CHECK(conn->prepare(BulkInserter::kName, into + values));
  }
  std::string copy_sql = fmt::format("COPY {} ({}) FROM STDIN", ref, names);
  const bool copy_usable = !has_insert_rules(*conn, ref, stop);
  if (stop.stop_requested()) return query_cancelled();
  return std::unique_ptr<RowInserter>(std::make_unique<BulkInserter>(
      std::move(conn), std::move(watch), ref, std::move(copy_sql), copy_usable, std::move(columns), std::move(types),
      std::move(on_outcome), std::move(stop)));
}

Result<RowEditResult> PostgreSqlDatabase::update_row(std::string_view table, ValueMap primary_keys,
                                                     std::string_view column, Json value, OptText /*catalog*/,
                                                     OptText schema, std::stop_token stop) {
  // An UPDATE without WHERE would change every row of the table.
  if (primary_keys.empty()) return make_error("Cannot update a row without its primary key values");

  std::vector<std::pair<std::string, Json>> keys(primary_keys.begin(), primary_keys.end());
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  KAVRIN_TRY(conn, acquire(stop));
  if (!schema) KAVRIN_CHECK(use_schema(*conn, std::nullopt, stop));
  const std::string ref = table_reference(table, schema);
  std::vector<std::string> names{std::string(column)};
  for (const auto& k : keys) names.push_back(k.first);
  KAVRIN_TRY(column_oids, column_types(*conn, ref, names, stop));
  const TypedValues typed{std::move(column_oids)};

  std::string sql = fmt::format("UPDATE {} SET {} = $1 WHERE ", ref, quote_double(column));
  std::string sent = sql;
  // Without the comparison below: the plain assignment, with the same conditions.
  std::optional<std::string> plain;
  if (typed.of(std::string(column)) == kJsonOid && !value.is_null()) {
    // json keeps the text it was given, while the grid holds the parsed
    // document: a document equal to the stored one leaves the stored text (its
    // spaces, its key order) as it is. The display copy shows the plain assignment.
    const std::string quoted = quote_double(column);
    sent = fmt::format("UPDATE {} SET {} = CASE WHEN {}::jsonb = $1::text::jsonb THEN {} ELSE $1::text::json END WHERE ",
                       ref, quoted, quoted, quoted);
    plain = sql;
  }
  Params params;
  Params bound;
  params.reserve(keys.size() + 1);
  params.push_back(val_to_opt_string(value));
  bound.push_back(bound_text(value, typed.of(std::string(column))));
  KAVRIN_CHECK(refuse_nul(bound.back(), column));
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string glue = i > 0 ? " AND " : "";
    const std::string key = quote_double(keys[i].first);
    sql += fmt::format("{}{} = ${}", glue, key, i + 2);
    // json has no equality of its own: a key matches the stored document.
    std::string condition = fmt::format("{}{} = ${}", glue, key, i + 2);
    if (typed.of(keys[i].first) == kJsonOid && !keys[i].second.is_null()) {
      condition = fmt::format("{}{}::jsonb = ${}::text::jsonb", glue, key, i + 2);
    }
    sent += condition;
    if (plain) *plain += condition;
    params.push_back(val_to_opt_string(keys[i].second));
    bound.push_back(bound_text(keys[i].second, typed.of(keys[i].first)));
    // Cut at the NUL, a key could name another row.
    KAVRIN_CHECK(refuse_nul(bound.back(), keys[i].first));
  }

  // In a transaction, so that a key that matches several rows changes none of them.
  KAVRIN_CHECK(conn->execute("BEGIN", {}, stop));
  if (plain && !conn->execute("SAVEPOINT kavrin_json", {}, stop).ok()) plain.reset();
  auto affected = conn->execute(sent, bound, stop);
  // json holds texts that jsonb refuses (\u0000, a lone surrogate): where
  // either document cannot be compared so, the value is simply assigned.
  if (plain && !affected.ok() && conn->execute("ROLLBACK TO SAVEPOINT kavrin_json", {}, stop).ok()) {
    affected = conn->execute(*plain, bound, stop);
  }
  const bool keep = affected.ok() && affected.value() == 1;
  if (auto ended = conn->execute(keep ? "COMMIT" : "ROLLBACK", {}, stop); !ended.ok() && affected.ok()) {
    return std::move(ended).take_error();
  }
  if (!affected.ok()) return std::move(affected).take_error();
  KAVRIN_CHECK(check_one_row(affected.value()));
  return RowEditResult{affected.value(), display_copy(sql, params)};
}

}  // namespace kavrin::db::postgres
