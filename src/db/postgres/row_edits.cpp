// Row inserts and updates from the result grid: every value a bound parameter, with a display copy
// of the statement that shows the values as literals.

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/edit_values.hpp"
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

// The type of each named column, from the header of an empty read of them; a
// failed read leaves the map empty, and the edit itself reports the error.
std::unordered_map<std::string, Oid> column_types(PgConnection& conn, const std::string& table_ref,
                                                  const std::vector<std::string>& columns,
                                                  const std::stop_token& stop) {
  std::unordered_map<std::string, Oid> types;
  std::string list;
  for (const auto& c : columns) list += (list.empty() ? "" : ", ") + quote_double(c);
  auto read = conn.query(fmt::format("SELECT {} FROM {} LIMIT 0", list, table_ref), {}, stop);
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
  const TypedValues typed{names.empty() ? std::unordered_map<std::string, Oid>{}
                                        : column_types(*conn, ref, names, stop)};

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
  }
  const std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", ref, columns, placeholders);
  KAVRIN_TRY(affected, conn->execute(sql, bound, stop));
  return RowEditResult{affected, display_copy(sql, params)};
}

// An import's INSERT, prepared once and sent in pipelined runs, each one
// implicit transaction; one run is on the server while the next is read from
// the file. A refused row rolls its run back: the rows before it are sent
// again as a run of their own, so each row's outcome is that of a committed
// run. Runs grow while they go in cleanly and shrink after a refusal, so a
// file of bad rows costs about one round trip per row.
class PostgreSqlDatabase::BulkInserter final : public RowInserter {
 public:
  BulkInserter(Held conn, std::vector<std::optional<Oid>> types, RowOutcomeFn on_outcome)
      : conn_(std::move(conn)), types_(std::move(types)), on_outcome_(std::move(on_outcome)) {}
  ~BulkInserter() override {
    if (!in_flight_.empty()) (void)conn_->read_run(in_flight_.size());
    (void)conn_->execute("DEALLOCATE " + kName, {}, {});
  }

  static inline const std::string kName = "kavrin_import_insert";

  void insert(std::vector<Json> values) override {
    Pending row;
    for (size_t i = 0; i < values.size() && i < types_.size(); ++i) row.params.push_back(bound_text(values[i], types_[i]));
    if (open_ == in_flight_.size()) started_ = std::chrono::steady_clock::now();
    pending_.push_back(std::move(row));
    ++open_;
    const size_t waiting = open_ - in_flight_.size();
    if (waiting >= run_rows_ || std::chrono::steady_clock::now() - started_ >= kRunTime) advance();
  }

  void finish() override {
    while (open_ > 0) advance();
  }

 private:
  struct Pending {
    Params params;
    std::optional<Status> outcome;
  };
  static constexpr size_t kMaxRunRows = 4000;
  static constexpr std::chrono::milliseconds kRunTime{250};

  // Settles the run on the server, then sends the next one.
  void advance() {
    if (!in_flight_.empty()) settle();
    std::vector<const Params*> run;
    for (size_t i = 0; i < pending_.size() && run.size() < run_rows_; ++i) {
      if (pending_[i].outcome) continue;
      run.push_back(&pending_[i].params);
      in_flight_.push_back(i);
    }
    if (!run.empty()) conn_->send_run(kName, run);
    started_ = std::chrono::steady_clock::now();
  }

  void settle() {
    auto failure = conn_->read_run(in_flight_.size());
    auto decide = [&](size_t i, Status outcome) {
      pending_[i].outcome = std::move(outcome);
      --open_;
    };
    if (!failure) {
      for (size_t i : in_flight_) decide(i, Status());
      run_rows_ = std::min(kMaxRunRows, run_rows_ * 2);
    } else if (failure->row) {
      decide(in_flight_[*failure->row], make_error(failure->error));
      run_rows_ = std::max<size_t>(1, *failure->row);
    } else if (in_flight_.size() == 1) {
      decide(in_flight_.front(), make_error(failure->error));
    } else {
      run_rows_ = 1;  // the commit failed without naming a row: one row per run tells which
    }
    in_flight_.clear();
    while (!pending_.empty() && pending_.front().outcome) {
      on_outcome_(*pending_.front().outcome);
      pending_.pop_front();
    }
  }

  Held conn_;
  std::vector<std::optional<Oid>> types_;
  RowOutcomeFn on_outcome_;
  std::deque<Pending> pending_;
  size_t open_ = 0;               // rows without an outcome
  std::vector<size_t> in_flight_;  // positions in pending_ of the run on the server
  size_t run_rows_ = 64;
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
  if (!schema) KAVRIN_CHECK(use_schema(*conn, std::nullopt, stop));
  const std::string ref = table_reference(table, schema);
  const TypedValues typed{column_types(*conn, ref, columns, stop)};
  std::vector<std::optional<Oid>> types;
  std::string names;
  std::string placeholders;
  for (size_t i = 0; i < columns.size(); ++i) {
    names += (i ? ", " : "") + quote_double(columns[i]);
    placeholders += fmt::format("{}${}", i ? ", " : "", i + 1);
    types.push_back(typed.of(columns[i]));
  }
  KAVRIN_CHECK(conn->prepare(BulkInserter::kName, fmt::format("INSERT INTO {} ({}) VALUES ({})", ref, names, placeholders)));
  return std::unique_ptr<RowInserter>(
      std::make_unique<BulkInserter>(std::move(conn), std::move(types), std::move(on_outcome)));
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
  const TypedValues typed{column_types(*conn, ref, names, stop)};

  std::string sql = fmt::format("UPDATE {} SET {} = $1 WHERE ", ref, quote_double(column));
  std::string sent = sql;
  if (typed.of(std::string(column)) == kJsonOid && !value.is_null()) {
    // json keeps the text it was given, while the grid holds the parsed
    // document: a document equal to the stored one leaves the stored text (its
    // spaces, its key order) as it is. The display copy shows the plain assignment.
    const std::string quoted = quote_double(column);
    sent = fmt::format("UPDATE {} SET {} = CASE WHEN {}::jsonb = $1::text::jsonb THEN {} ELSE $1::text::json END WHERE ",
                       ref, quoted, quoted, quoted);
  }
  Params params;
  Params bound;
  params.reserve(keys.size() + 1);
  params.push_back(val_to_opt_string(value));
  bound.push_back(bound_text(value, typed.of(std::string(column))));
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string glue = i > 0 ? " AND " : "";
    const std::string key = quote_double(keys[i].first);
    sql += fmt::format("{}{} = ${}", glue, key, i + 2);
    // json has no equality of its own: a key matches the stored document.
    if (typed.of(keys[i].first) == kJsonOid && !keys[i].second.is_null()) {
      sent += fmt::format("{}{}::jsonb = ${}::text::jsonb", glue, key, i + 2);
    } else {
      sent += fmt::format("{}{} = ${}", glue, key, i + 2);
    }
    params.push_back(val_to_opt_string(keys[i].second));
    bound.push_back(bound_text(keys[i].second, typed.of(keys[i].first)));
  }

  // In a transaction, so that a key that matches several rows changes none of them.
  KAVRIN_CHECK(conn->execute("BEGIN", {}, stop));
  auto affected = conn->execute(sent, bound, stop);
  const bool keep = affected.ok() && affected.value() == 1;
  if (auto ended = conn->execute(keep ? "COMMIT" : "ROLLBACK", {}, stop); !ended.ok() && affected.ok()) {
    return std::move(ended).take_error();
  }
  if (!affected.ok()) return std::move(affected).take_error();
  KAVRIN_CHECK(check_one_row(affected.value()));
  return RowEditResult{affected.value(), display_copy(sql, params)};
}

}  // namespace kavrin::db::postgres
