#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "db/batched_inserter.hpp"
#include "db/edit_values.hpp"
#include "db/mysql/backend.hpp"
#include "db/mysql/edit_binding.hpp"
#include "db/mysql/key_check.hpp"
#include "db/mysql/load_data.hpp"
#include "db/mysql/table_sql.hpp"
#include "db/utils.hpp"

namespace kavrin::mysql {

namespace {

// A statement with "?" markers and its display copy with the values written in, built side by side.
struct BoundStatement {
  std::string sql;
  std::string display;
  std::vector<BoundParam> params;

  void text(std::string_view s) {
    sql += s;
    display += s;
  }
  void value(const Json& v, CellRule rule) {
    sql += "?";
    display += display_literal(val_to_opt_string(v));
    params.push_back(bind_for(rule, v));
  }
  // MariaDB keeps a JSON column as the text it was given, while the grid holds
  // the parsed document: a document equal to the stored one leaves the stored
  // text (its spaces, its key order) as it is. The display copy shows the plain
  // assignment.
  void json_value(const std::string& column, const Json& v, std::string_view equal) {
    sql += fmt::format("IF({}, {}, ?)", fmt::format(fmt::runtime(equal), column), column);
    display += display_literal(val_to_opt_string(v));
    params.push_back(bind_for(CellRule::Json, v));
    params.push_back(bind_for(CellRule::Json, v));
  }
  // A JSON key matches the stored document, whatever its text.
  void json_key(const std::string& column, const Json& v, std::string_view equal) {
    sql += fmt::format(fmt::runtime(equal), column);
    display += column + " = " + display_literal(val_to_opt_string(v));
    params.push_back(bind_for(CellRule::Json, v));
  }
};

// The test that a column's JSON text and a bound one hold the same document,
// where the server keeps JSON as text: MariaDB (JSON_EQUALS from 10.7 on,
// before that the compact texts). MySQL stores JSON parsed, so there an equal
// document is stored alike whatever its text. The test is false for a stored
// NULL: JSON_EQUALS answers NULL for it, which IF and WHERE take for true.
std::optional<std::string_view> json_equality(const MySqlVersion& version) {
  if (!version.is_mariadb) return std::nullopt;
  if (version.major > 10 || (version.major == 10 && version.minor >= 7)) return "JSON_EQUALS({0}, ?) <=> 1";
  return "JSON_COMPACT({0}) <=> JSON_COMPACT(?)";
}

std::vector<std::pair<std::string, Json>> sorted_entries(ValueMap map) {
  std::vector<std::pair<std::string, Json>> entries(std::make_move_iterator(map.begin()),
                                                    std::make_move_iterator(map.end()));
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

using Rules = std::unordered_map<std::string, CellRule>;

// The rule each named column's cells are shown with, from the metadata of an
// empty read of them. A failed read leaves every rule Text: the edit itself
// then reports the server's error.
// A read that lost the connection or was cancelled ends the edit with its own
// text; any other failure is left for the edit's statement to report.
Result<Rules> column_rules(MySqlSession& session, const std::string& table_ref, const std::vector<std::string>& columns,
                           std::stop_token stop) {
  Rules rules;
  std::string list;
  for (const auto& c : columns) list += (list.empty() ? "" : ", ") + quote_backtick(c);
  auto read = session.query(fmt::format("SELECT {} FROM {} LIMIT 0", list, table_ref), stop);
  if (!read.ok() && (!session.connection() || read.error() == kQueryCancelledText)) return std::move(read).take_error();
  if (!read.ok()) return rules;
  for (const auto& f : read->fields) rules.emplace(f.name, cell_rule(column_type_name(f)));
  return rules;
}

CellRule rule_of(const Rules& rules, const std::string& column) {
  auto it = rules.find(column);
  return it == rules.end() ? CellRule::Text : it->second;
}

constexpr unsigned kDeadlock = 1213;  // InnoDB rolled the whole transaction back

Status as_status(Result<uint64_t> r) { return r.ok() ? Status() : Status(std::move(r).take_error()); }

// Whether a batch's rows can stream into one LOAD DATA as they are written:
// every value of such a column loads as the text it binds as. Bytes, and the
// numbers of YEAR and BIT columns, are left to the bound path.
bool streams_as_text(const std::vector<CellRule>& rules) {
  return std::none_of(rules.begin(), rules.end(), [](CellRule r) {
    return r == CellRule::Binary || r == CellRule::Spatial || r == CellRule::Year || r == CellRule::Bit;
  });
}

// One cell as a LOAD DATA field, the same value it binds as.
void append_load_cell(std::string& out, CellRule rule, const CellValue& cell) {
  if (cell.kind == CellValue::Kind::Null) {
    out += "\\N";
  } else if (cell.kind == CellValue::Kind::Text && binds_text_unchanged(rule)) {
    append_escaped(out, cell.text);
  } else {
    append_field(out, bind_cell(rule, cell));
  }
}

// A row as a line of LOAD DATA, a missing value as NULL.
void append_load_row(std::string& out, const std::vector<CellRule>& rules, std::span<const CellValue> values) {
  for (size_t c = 0; c < rules.size(); ++c) {
    if (c) out += '\t';
    if (c < values.size()) {
      append_load_cell(out, rules[c], values[c]);
    } else {
      out += "\\N";
    }
  }
  out += '\n';
}

// A statement with its bound values.
struct BoundQuery {
  std::string sql;
  std::vector<OptBytes> params;
};

// Where the import's table is, for reading its keys.
struct KeySource {
  OptBytes schema;  // none: the session's database
  std::string table;
  std::vector<std::string> columns;  // the import's, unquoted
};

// An import's INSERT, prepared once on the session's connection. The
// transaction statements go to the connection directly: the prepared
// statement must not outlive it, which a discarded lease would make it do.
//
// Where the columns allow, a batch's rows stream into one LOAD DATA LOCAL
// under a savepoint, run on a thread of its own while the next rows are
// written, which costs the server least. A load that did not take every row
// unchanged is undone, and the bound requests decide each row of the batch.
//
// Before that, the table's unique and foreign keys are asked which rows of
// the batch they refuse (one load of the batch's keys and a query per key):
// the other rows go in by one load, and those rows are tried alone by the
// bound INSERT, each getting its own refusal, after every other row of the
// batch, so the generated keys of the rows stored run in file order without a
// gap. Once a batch had such rows, every later batch is asked first.
class MySqlBatchTarget final : public db::BatchTarget {
 public:
  // With `bulk_bytes`, the rows of a batch go to the server in requests of
  // about that size instead of one round trip each, sent as they fill; their
  // outcomes are told with the commit.
  // `counter` reads the table's AUTO_INCREMENT counter, when it has one.
  MySqlBatchTarget(MySqlSession session, std::unique_ptr<MySqlPrepared> stmt, std::vector<CellRule> rules,
                   std::optional<size_t> bulk_bytes, LoadTarget load_target, std::optional<BoundQuery> counter,
                   KeySource key_source)
      : session_(std::move(session)), conn_(*session_.connection()), stmt_(std::move(stmt)),
        rules_(std::move(rules)), bulk_(bulk_bytes.has_value()), bulk_bytes_(bulk_bytes.value_or(0)),
        load_target_(std::move(load_target)), streams_(bulk_ && streams_as_text(rules_)),
        stream_sql_(load_statement(load_target_, std::vector<bool>(load_target_.columns.size()))),
        counter_query_(std::move(counter)), key_source_(std::move(key_source)) {}

  ~MySqlBatchTarget() override {
    (void)end_stream();
    if (keys_) keys_->drop(conn_);
  }

  Status begin() override {
    drop_batch();
    // A batch after one whose rows were loaded again starts from the counter
    // set back once more: it was seen, under load, to stand past the keys that
    // batch stored, so a clean batch's keys began after a gap.
    if (counter_reset_due_ && counter_before_) (void)restore_counter();
    counter_reset_due_ = false;
    Status begun = as_status(conn_.run("START TRANSACTION"));
    in_batch_ = begun.ok();
    // Read once: the server's figure can lag behind, counting values that
    // undone attempts used and a restore gave back.
    if (in_batch_ && counter_query_ && streams_ && !counter_before_) counter_before_ = read_counter();
    return begun;
  }

  db::RowRun run(std::span<const CellValue> values) override {
    db::RowRun out;
    if (bulk_ && in_batch_ && batch_rows_ == 0) {
      // The batch's keys are read before its rows are sent: the rows wait in the batch.
      checking_ = check_keys_first_ && streams_ && !load_refused_;
      streaming_ = !checking_ && streams_ && !load_refused_ && start_stream();
    }
    if (bulk_ && in_batch_ && (streaming_ || checking_)) {
      if (streaming_) append_stream_row(values);
      ++batch_rows_;
      return out;
    }
    std::vector<BoundParam> params = bind_row(values);
    if (bulk_ && in_batch_) {
      queued_bytes_ += bytes_of(params);
      queued_.push_back(std::move(params));
      ++batch_rows_;
      if (queued_bytes_ >= bulk_bytes_) {
        // The server ended the transaction: every row of the batch runs again alone.
        out.batch_lost = !flush().ok();
      }
      return out;
    }
    const bool in_batch = conn_.in_transaction();
    out.status = as_status(stmt_->execute(params));
    out.batch_lost = !out.status.ok() && in_batch && (stmt_->last_errno() == kDeadlock || !conn_.in_transaction());
    return out;
  }

  Status commit() override {
    std::vector<Status> outcomes(batch_rows_);
    db::PendingRows none;
    return commit_rows(outcomes, none);
  }

  Status commit_rows(std::span<Status> outcomes, db::PendingRows& rows) override {
    in_batch_ = false;
    if (streaming_) {
      streaming_ = false;
      auto settled = settle_stream(outcomes.size(), rows);
      if (!settled.ok()) {
        drop_batch();
        return std::move(settled).take_error();
      }
      if (*settled) {
        drop_batch();
        return as_status(conn_.run("COMMIT"));
      }
      auto by_keys = settle_by_keys(outcomes, rows, /*load_undone=*/true);
      if (!by_keys.ok() || *by_keys) {
        drop_batch();
        return by_keys.ok() ? commit_by_keys() : Status(std::move(by_keys).take_error());
      }
    } else if (checking_) {
      checking_ = false;
      auto by_keys = settle_by_keys(outcomes, rows, /*load_undone=*/false);
      if (!by_keys.ok() || *by_keys) {
        drop_batch();
        return by_keys.ok() ? commit_by_keys() : Status(std::move(by_keys).take_error());
      }
      if (rows.size() != batch_rows_) {
        drop_batch();
        return make_error("the batch's rows are out of step");
      }
      for (size_t i = 0; i < rows.size(); ++i) queued_.push_back(bind_row(rows.row(i)));
    }
    // Without bulk requests every row already ran in run() and has its outcome.
    const bool undone_load = bound_only_;
    Status sent = !bulk_ ? Status() : outcomes.size() == batch_rows_ ? flush() : Status(make_error("the batch's rows are out of step"));
    if (sent.ok() && undone_load && !refused_.empty() && counter_before_) sent = load_again_without_gaps(rows);
    if (sent.ok()) {
      for (auto& [row, status] : refused_) outcomes[row] = std::move(status);
    }
    drop_batch();
    KAVRIN_CHECK(sent);
    return as_status(conn_.run("COMMIT"));
  }

  void rollback() override {
    in_batch_ = false;
    streaming_ = false;
    checking_ = false;
    (void)end_stream();
    drop_batch();
    (void)conn_.run("ROLLBACK");
  }

 private:
  void drop_batch() {
    queued_.clear();
    queued_bytes_ = 0;
    batch_rows_ = 0;
    refused_.clear();
    bound_only_ = false;
  }

  // The table's AUTO_INCREMENT counter; nothing when it cannot be read.
  std::optional<std::string> read_counter() {
    auto found = session_.query_bound(counter_query_->sql, counter_query_->params, {});
    if (!found.ok() || found->rows.size() != 1 || found->rows[0].empty() || !found->rows[0][0]) return std::nullopt;
    const std::string& value = *found->rows[0][0];
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return value;
  }

  // Every undone attempt at a row used a value of the table's AUTO_INCREMENT
  // counter. Once the refused rows of a batch whose load was undone are
  // known, the batch is undone whole, the counter set back to where it stood
  // when the import began (InnoDB raises it to one past the largest stored
  // key), and the rows that went in are sent again in one go: their keys then
  // follow on from the rows before them. Where the server does not allow it
  // (no ALTER privilege, another engine), or the rows do not go in as they
  // did, they are decided again as before.
  Status load_again_without_gaps(db::PendingRows& rows) {
    if (rows.size() != batch_rows_) return {};
    KAVRIN_CHECK(as_status(conn_.run("ROLLBACK")));
    const bool restored = restore_counter();
    counter_reset_due_ = restored;
    KAVRIN_CHECK(as_status(conn_.run("START TRANSACTION")));
    std::vector<bool> refused(batch_rows_, false);
    for (const auto& entry : refused_) refused[entry.first] = true;
    auto decide_again = [&]() -> Status {
      refused_.clear();
      queued_.clear();
      for (size_t i = 0; i < rows.size(); ++i) queued_.push_back(bind_row(rows.row(i)));
      return flush();
    };
    if (!restored) {
      counter_query_.reset();
      return decide_again();
    }
    std::vector<std::vector<BoundParam>> kept;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!refused[i]) kept.push_back(bind_row(rows.row(i)));
    }
    std::swap(queued_, kept);
    KAVRIN_CHECK(as_status(conn_.run("SAVEPOINT kavrin_rows")));
    for (const auto& [from, to] : request_ranges()) {
      Status sent = to - from == 1 ? as_status(stmt_->execute(queued_[from]))
                                   : stmt_->execute_bulk(std::span(queued_).subspan(from, to - from));
      if (!sent.ok() && (stmt_->last_errno() == kDeadlock || !conn_.in_transaction())) return sent;
      if (sent.ok() && !changed_values()) continue;
      KAVRIN_CHECK(as_status(conn_.run("ROLLBACK TO SAVEPOINT kavrin_rows")));
      return decide_again();
    }
    queued_.clear();
    return {};
  }

  // The batch's rows by the table's keys: the rows a key refuses are set
  // aside, the others go in by one load under a savepoint, then each row set
  // aside is tried alone, in file order. After an undone load the batch starts
  // again in a new transaction, from the counter set back. True when every
  // row has its outcome; false when the keys could not tell them (none to
  // read, a failed statement, a load of the other rows that was not clean, a
  // row set aside that went in, which would hold a key out of file order):
  // nothing of the batch is then stored and it is decided as before. Fails
  // only when the server ended the whole transaction.
  Result<bool> settle_by_keys(std::span<Status> outcomes, db::PendingRows& rows, bool load_undone) {
    if (!streams_ || rows.size() != batch_rows_ || outcomes.size() != batch_rows_ || rows.size() < 2) return false;
    if (!keys_read_) {
      keys_read_ = true;
      auto checks = read_key_checks(session_, key_source_.schema, key_source_.table, key_source_.columns, {});
      if (checks.ok() && !checks->empty()) keys_.emplace(load_target_.table, load_target_.columns, std::move(*checks));
    }
    if (!keys_) return false;
    std::string keys_text;
    char digits[24];
    for (size_t i = 0; i < rows.size(); ++i) {
      keys_text.append(digits, std::to_chars(digits, digits + sizeof digits, i).ptr);
      const auto row = rows.row(i);
      for (size_t c : keys_->key_columns()) {
        keys_text += '\t';
        if (c < row.size()) append_load_cell(keys_text, rules_[c], row[c]);
        else keys_text += "\\N";
      }
      keys_text += '\n';
    }
    if (load_undone && counter_before_) {
      // The undone load used generated keys up: the batch starts again from the counter set back.
      KAVRIN_CHECK(as_status(conn_.run("ROLLBACK")));
      counter_reset_due_ = restore_counter();
      KAVRIN_CHECK(as_status(conn_.run("START TRANSACTION")));
    }
    auto aside = keys_->find(conn_, keys_text, rows.size());
    if (!aside) {
      // Not asked again.
      keys_->drop(conn_);
      keys_.reset();
      return false;
    }
    if (!aside->empty() && aside->back() >= rows.size()) return false;
    // Nothing set aside after an undone load: what the server refused is no key.
    if (aside->empty() && load_undone) return false;
    std::string others;
    size_t next_aside = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (next_aside < aside->size() && (*aside)[next_aside] == i) {
        ++next_aside;
        continue;
      }
      append_load_row(others, rules_, rows.row(i));
    }
    KAVRIN_CHECK(as_status(conn_.run("SAVEPOINT kavrin_rows")));
    if (!others.empty()) {
      KAVRIN_TRY(clean, judge_load(conn_.load_local(stream_sql_, kLoadFileName, others), rows.size() - aside->size()));
      if (!clean) {
        // That load used generated keys too.
        bound_only_ = true;
        return false;
      }
    }
    std::vector<Status> refusals;
    for (size_t a : *aside) {
      Status alone = as_status(stmt_->execute(bind_row(rows.row(a))));
      if (!alone.ok() && (stmt_->last_errno() == kDeadlock || !conn_.in_transaction())) {
        return std::move(alone).take_error();
      }
      if (alone.ok()) {
        KAVRIN_CHECK(as_status(conn_.run("ROLLBACK TO SAVEPOINT kavrin_rows")));
        bound_only_ = true;
        return false;
      }
      refusals.push_back(std::move(alone));
    }
    for (size_t i = 0; i < aside->size(); ++i) outcomes[(*aside)[i]] = std::move(refusals[i]);
    if (!aside->empty()) {
      check_keys_first_ = true;
      keys_used_by_refusals_ = counter_before_.has_value();
    }
    return true;
  }

  // Commits a batch settled by its keys. Each refused INSERT used a generated
  // key: the counter is set back at once, so that neither the next batch nor
  // the next row after the import starts after a gap.
  Status commit_by_keys() {
    Status committed = as_status(conn_.run("COMMIT"));
    if (committed.ok() && keys_used_by_refusals_) (void)restore_counter();
    keys_used_by_refusals_ = false;
    return committed;
  }

  // Sets the table's AUTO_INCREMENT counter back to its value when the import
  // began; InnoDB takes one past the largest stored key instead when that is
  // higher. An ALTER: it ends any open transaction.
  bool restore_counter() {
    return conn_.run("ALTER TABLE " + load_target_.table + " AUTO_INCREMENT = " + *counter_before_).ok();
  }

  std::vector<BoundParam> bind_row(std::span<const CellValue> values) const {
    std::vector<BoundParam> params;
    params.reserve(rules_.size());
    for (size_t i = 0; i < values.size() && i < rules_.size(); ++i) params.push_back(bind_cell(rules_[i], values[i]));
    return params;
  }

  // True when a load took all its `rows` unchanged. Otherwise it is undone to
  // the savepoint, for the bound requests to decide each row; a server that
  // takes no LOAD DATA LOCAL is not asked again. Fails only when the server
  // ended the whole transaction.
  Result<bool> judge_load(Result<LoadCount> loaded, size_t rows) {
    if (loaded.ok() && loaded_cleanly(*loaded, rows)) return true;
    if (!loaded.ok()) {
      const unsigned code = conn_.last_errno();
      if (code == kDeadlock || !conn_.in_transaction()) return std::move(loaded).take_error();
      if (refuses_local_infile(code, loaded.error())) load_refused_ = true;
    }
    KAVRIN_CHECK(as_status(conn_.run("ROLLBACK TO SAVEPOINT kavrin_rows")));
    return false;
  }

  // The batch's load starts with its first row.
  bool start_stream() {
    if (!conn_.run("SAVEPOINT kavrin_rows").ok()) return false;
    stream_ = std::make_unique<LoadStream>();
    piece_.clear();
    loader_ = std::thread([this, stream = stream_.get()] {
      loaded_ = conn_.load_local(stream_sql_, kLoadFileName,
                                 [stream](char* buffer, size_t size) { return stream->read(buffer, size); });
      stream->end();
    });
    return true;
  }

  void append_stream_row(std::span<const CellValue> values) {
    constexpr size_t kPieceBytes = size_t{64} << 10;
    append_load_row(piece_, rules_, values);
    if (piece_.size() >= kPieceBytes) {
      stream_->push(std::move(piece_));
      piece_ = std::string();
      piece_.reserve(kPieceBytes + kPieceBytes / 4);
    }
  }

  // Ends the open load, if any, and answers what it did.
  std::optional<Result<LoadCount>> end_stream() {
    if (!loader_.joinable()) return std::nullopt;
    stream_->push(std::move(piece_));
    piece_.clear();
    stream_->close();
    loader_.join();
    stream_.reset();
    return std::move(loaded_);
  }

  // True when the batch's load took every row unchanged. Otherwise it is
  // undone and the batch's rows wait for the bound requests. Fails only when
  // the server ended the whole transaction.
  Result<bool> settle_stream(size_t row_count, db::PendingRows& rows) {
    auto loaded = end_stream();
    // The whole transaction is then undone and each row runs alone.
    if (!loaded || row_count != batch_rows_ || rows.size() != batch_rows_) {
      return make_error("the batch's rows are out of step");
    }
    KAVRIN_TRY(clean, judge_load(std::move(*loaded), batch_rows_));
    if (clean) return true;
    for (size_t i = 0; i < rows.size(); ++i) queued_.push_back(bind_row(rows.row(i)));
    // The load of these rows was just tried: the bound requests decide.
    bound_only_ = true;
    return false;
  }

  // Sends the queued rows; the refused ones are kept by their place in the batch.
  Status flush() {
    if (queued_.empty()) return {};
    std::vector<Status> outcomes(queued_.size());
    Status sent = send_queued(outcomes);
    const size_t first = batch_rows_ - queued_.size();
    queued_.clear();
    queued_bytes_ = 0;
    KAVRIN_CHECK(sent);
    for (size_t i = 0; i < outcomes.size(); ++i) {
      if (!outcomes[i].ok()) refused_.emplace_back(first + i, std::move(outcomes[i]));
    }
    return {};
  }

  static size_t bytes_of(const std::vector<BoundParam>& row) {
    size_t n = 16;
    for (const auto& p : row) n += 16 + (p.value ? p.value->size() : 0);
    return n;
  }

  // The queued rows in requests that agree on each column's type, each
  // within the size limit.
  std::vector<std::pair<size_t, size_t>> request_ranges() const {
    constexpr int kAny = -1;  // only NULLs so far, which go with any type
    std::vector<std::pair<size_t, size_t>> out;
    size_t start = 0;
    while (start < queued_.size()) {
      // Each column's type in this request.
      std::vector<int> kinds(queued_[start].size(), kAny);
      auto kind_of = [](const BoundParam& p) { return p.is_null() ? kAny : static_cast<int>(p.type); };
      auto agrees = [&](const std::vector<BoundParam>& row) {
        for (size_t c = 0; c < row.size() && c < kinds.size(); ++c) {
          const int k = kind_of(row[c]);
          if (k != kAny && kinds[c] != kAny && k != kinds[c]) return false;
        }
        return true;
      };
      size_t end = start, bytes = 0;
      for (; end < queued_.size(); ++end) {
        const auto& row = queued_[end];
        const size_t more = bytes_of(row);
        if (end > start && (bytes + more > bulk_bytes_ || !agrees(row))) break;
        for (size_t c = 0; c < row.size() && c < kinds.size(); ++c)
          if (kinds[c] == kAny) kinds[c] = kind_of(row[c]);
        bytes += more;
      }
      out.emplace_back(start, end);
      start = end;
    }
    return out;
  }

  Status send_queued(std::span<Status> outcomes) {
    for (const auto& [start, end] : request_ranges()) KAVRIN_CHECK(send_part(start, end, outcomes));
    return {};
  }

  // The first try at rows [from, to): one LOAD DATA LOCAL fed from memory,
  // which costs the server less than bulk INSERTs, under a savepoint. True
  // when it took every row unchanged; else it is undone, for the bound path
  // to decide each row. Fails only when the server ended the whole transaction.
  Result<bool> load_part(size_t from, size_t to) {
    if (to - from < 2 || load_refused_ || bound_only_) return false;
    const auto rows = std::span<const std::vector<BoundParam>>(queued_).subspan(from, to - from);
    const auto integers = loadable_integer_columns(rows, load_target_.columns.size());
    if (!integers) return false;
    KAVRIN_CHECK(as_status(conn_.run("SAVEPOINT kavrin_rows")));
    return judge_load(conn_.load_local(load_statement(load_target_, *integers), kLoadFileName, load_text(rows)),
                      rows.size());
  }

  // Sends rows [from, to), when a LOAD DATA did not take them all unchanged,
  // as one request under a savepoint. A request the server refuses, or one
  // that made it change a value, is undone and sent again in halves, down to
  // the row, whose outcome is then its own. After a refusal a request holds
  // at most half the rows of the one refused, twice as many after each that
  // goes in: where refused rows are many, each costs a few small requests,
  // not a resend of all the rows after it. Fails only when the server ended
  // the whole transaction.
  Status send_part(size_t from, size_t to, std::span<Status> outcomes) {
    KAVRIN_TRY(loaded, load_part(from, to));
    if (loaded) return {};
    std::vector<std::pair<size_t, size_t>> parts{{from, to}};
    while (!parts.empty()) {
      auto [first, last] = parts.back();
      parts.pop_back();
      if (first == last) continue;
      if (last - first > part_limit_) {
        parts.push_back({first + part_limit_, last});
        parts.push_back({first, first + part_limit_});
        continue;
      }
      KAVRIN_CHECK(as_status(conn_.run("SAVEPOINT kavrin_rows")));
      Status sent = last - first == 1 ? as_status(stmt_->execute(queued_[first]))
                                      : stmt_->execute_bulk(std::span(queued_).subspan(first, last - first));
      if (!sent.ok() && (stmt_->last_errno() == kDeadlock || !conn_.in_transaction())) return sent;
      std::optional<std::string> changed;
      if (sent.ok()) changed = changed_values();
      if (sent.ok() && !changed) {
        part_limit_ = std::min(kMostPartRows, 2 * part_limit_);
        continue;
      }
      KAVRIN_CHECK(as_status(conn_.run("ROLLBACK TO SAVEPOINT kavrin_rows")));
      if (last - first == 1) {
        outcomes[first] = sent.ok() ? Status(make_error(*changed)) : std::move(sent);
        part_limit_ = 1;
        continue;
      }
      part_limit_ = std::max<size_t>(1, (last - first) / 2);
      const size_t middle = first + (last - first) / 2;
      parts.push_back({middle, last});
      parts.push_back({first, middle});
    }
    return {};
  }

  // What the last statement's warnings say of values the server changed
  // (rounded, cut, taken as zero or as a default); nothing when none did.
  std::optional<std::string> changed_values() {
    if (conn_.warning_count() == 0) return std::nullopt;
    auto shown = conn_.query("SHOW WARNINGS");
    if (!shown.ok()) return std::nullopt;
    static constexpr unsigned kValueChanged[] = {1048, 1261, 1262, 1263, 1264, 1265, 1292, 1366, 1406, 1916, 1918};
    std::string out;
    for (const auto& row : shown->rows) {
      if (row.size() < 3 || !row[1] || !row[2]) continue;
      unsigned code = 0;
      std::from_chars(row[1]->data(), row[1]->data() + row[1]->size(), code);
      if (std::find(std::begin(kValueChanged), std::end(kValueChanged), code) == std::end(kValueChanged)) continue;
      // "at row 3" counts within one request, not in the file.
      std::string message = *row[2];
      if (auto at = message.rfind(" at row "); at != std::string::npos) message.erase(at);
      out += (out.empty() ? "" : "; ") + message;
    }
    if (out.empty()) return std::nullopt;
    return "The server would change the value: " + out;
  }

  MySqlSession session_;
  MySqlConnection& conn_;
  std::unique_ptr<MySqlPrepared> stmt_;  // closed before the session lets the connection go
  std::vector<CellRule> rules_;
  bool bulk_;
  size_t bulk_bytes_;
  bool in_batch_ = false;
  std::vector<std::vector<BoundParam>> queued_;  // rows not yet sent
  size_t queued_bytes_ = 0;
  size_t batch_rows_ = 0;  // rows of the open batch, sent or not
  std::vector<std::pair<size_t, Status>> refused_;  // by place in the batch
  LoadTarget load_target_;
  bool streams_;             // the batches stream into a LOAD DATA
  std::string stream_sql_;
  bool streaming_ = false;   // the open batch does
  bool bound_only_ = false;  // the open batch's rows were loaded already: only bound requests now
  bool load_refused_ = false;  // the server takes no LOAD DATA LOCAL
  std::unique_ptr<LoadStream> stream_;
  std::optional<BoundQuery> counter_query_;        // reads the AUTO_INCREMENT counter
  std::optional<std::string> counter_before_;      // its value when the first batch began
  bool counter_reset_due_ = false;                 // the last batch's rows were loaded again
  bool checking_ = false;      // the open batch's rows wait for its keys to be read
  KeySource key_source_;
  bool keys_read_ = false;
  std::optional<KeyFinder> keys_;  // the table's keys that the rows' values decide
  bool check_keys_first_ = false;  // a batch had rows a key refused
  bool keys_used_by_refusals_ = false;  // the open batch's refused INSERTs used generated keys
  static constexpr size_t kMostPartRows = size_t{1} << 20;
  size_t part_limit_ = kMostPartRows;              // the rows of a request after a refusal
  std::string piece_;         // the next piece of the stream, being written
  std::thread loader_;        // runs the load; the connection is its own until it is joined
  std::optional<Result<LoadCount>> loaded_;
};

// The size of a bulk request, when one can be undone: the table's engine is
// transactional and it has no INSERT trigger. Elsewhere the rows a refused
// request had already written would stay, and running them again on their
// own would write them twice; so would what a trigger writes to a table that
// keeps no transaction, and a trigger must fire once per row the server
// tries, as each row's own INSERT would fire it. A request holds rows that
// agree on each column's type, and stays well within the server's packet limit.
std::optional<size_t> bulk_request_bytes(MySqlSession& session, std::string_view table, const OptText& catalog,
                                         const OptText& schema, std::stop_token stop) {
  constexpr size_t kMostBytes = size_t{4} << 20;
  const OptText& qualifier = catalog ? catalog : schema;
  const OptBytes in_schema = qualifier ? OptBytes(*qualifier) : OptBytes(), name = std::string(table);
  auto found = session.query_bound(
      "SELECT e.TRANSACTIONS, @@max_allowed_packet, EXISTS (SELECT 1 FROM information_schema.TRIGGERS "
      "WHERE EVENT_OBJECT_SCHEMA = COALESCE(?, DATABASE()) AND EVENT_OBJECT_TABLE = ? AND EVENT_MANIPULATION = "
      "'INSERT') FROM information_schema.TABLES t JOIN information_schema.ENGINES e ON e.ENGINE = t.ENGINE "
      "WHERE t.TABLE_SCHEMA = COALESCE(?, DATABASE()) AND t.TABLE_NAME = ?",
      {in_schema, name, in_schema, name}, stop);
  if (!found.ok() || found->rows.size() != 1 || found->rows[0].size() != 3) return std::nullopt;
  const auto& row = found->rows[0];
  if (!row[0] || *row[0] != "YES" || !row[1] || !row[2] || *row[2] != "0") return std::nullopt;
  size_t packet = 0;
  auto [end, ec] = std::from_chars(row[1]->data(), row[1]->data() + row[1]->size(), packet);
  if (ec != std::errc() || packet < 4096) return std::nullopt;
  return std::min(kMostBytes, packet / 2);
}

// The query of the table's AUTO_INCREMENT counter, when it has a column that
// takes its values from one.
std::optional<BoundQuery> auto_increment_counter(MySqlSession& session, std::string_view table, const OptText& catalog,
                                                 const OptText& schema, std::stop_token stop) {
  const OptText& qualifier = catalog ? catalog : schema;
  const OptBytes in_schema = qualifier ? OptBytes(*qualifier) : OptBytes(), name = std::string(table);
  auto found = session.query_bound(
      "SELECT 1 FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = COALESCE(?, DATABASE()) AND TABLE_NAME = ? "
      "AND EXTRA LIKE '%auto_increment%'",
      {in_schema, name}, stop);
  if (!found.ok() || found->rows.empty()) return std::nullopt;
  return BoundQuery{"SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = COALESCE(?, DATABASE()) "
                    "AND TABLE_NAME = ?",
                    {in_schema, name}};
}

}  // namespace

Result<RowEditResult> MySqlDatabase::insert_row(std::string_view table, ValueMap row, OptText catalog,
                                                OptText schema, std::stop_token stop) {
  const auto entries = sorted_entries(std::move(row));
  const std::string ref = object_reference(table, catalog, schema);
  KAVRIN_TRY(session, session_in(catalog, schema, stop));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.first);
  Rules rules;
  if (!entries.empty()) {
    KAVRIN_TRY(read, column_rules(session, ref, names, stop));
    rules = std::move(read);
  }

  BoundStatement st;
  st.text("INSERT INTO " + ref + " (");
  for (size_t i = 0; i < entries.size(); ++i) st.text((i ? ", " : "") + quote_backtick(entries[i].first));
  st.text(") VALUES (");
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) st.text(", ");
    st.value(entries[i].second, rule_of(rules, entries[i].first));
  }
  st.text(")");
  KAVRIN_TRY(affected, session.execute_typed(st.sql, st.params, stop));
  return RowEditResult{affected.changed, std::move(st.display)};
}

Result<std::unique_ptr<RowInserter>> MySqlDatabase::start_insert(std::string_view table,
                                                                 std::vector<std::string> columns, OptText catalog,
                                                                 OptText schema, RowOutcomeFn on_outcome,
                                                                 std::stop_token stop) {
  if (columns.empty()) {
    return Database::start_insert(table, std::move(columns), std::move(catalog), std::move(schema),
                                  std::move(on_outcome), std::move(stop));
  }
  const std::string ref = object_reference(table, catalog, schema);
  KAVRIN_TRY(session, session_in(catalog, schema, stop));
  // The import's statements, each one of many calls, stop on the server as one.
  session.kill_on_stop(stop);
  KAVRIN_TRY(rules, column_rules(session, ref, columns, stop));
  std::vector<CellRule> column_rule;
  LoadTarget load{ref, {}};
  std::string sql = "INSERT INTO " + ref + " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    load.columns.push_back(quote_backtick(columns[i]));
    sql += (i ? ", " : "") + load.columns.back();
    column_rule.push_back(rule_of(rules, columns[i]));
  }
  sql += ") VALUES (";
  for (size_t i = 0; i < columns.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  MySqlConnection* conn = session.connection();
  if (!conn) return make_error(db::kPoolClosed);
  auto prepared = conn->prepare(sql);
  if (session.killed()) return query_cancelled();
  KAVRIN_TRY(stmt, std::move(prepared));
  std::optional<size_t> bulk;
  if (stmt->bulk_supported()) bulk = bulk_request_bytes(session, table, catalog, schema, stop);
  if (stop.stop_requested()) return query_cancelled();
  auto counter = bulk ? auto_increment_counter(session, table, catalog, schema, stop) : std::nullopt;
  const OptText& qualifier = catalog ? catalog : schema;
  KeySource keys{qualifier ? OptBytes(*qualifier) : OptBytes(), std::string(table), columns};
  auto target = std::make_unique<MySqlBatchTarget>(std::move(session), std::move(stmt), std::move(column_rule), bulk,
                                                   std::move(load), std::move(counter), std::move(keys));
  // Fewer, larger transactions where the rows go in bulk: each COMMIT waits for the server's log, and
  // each streamed load for the server to take what was sent. A batch's rows are kept for a retry.
  const db::BatchLimits limits{bulk ? size_t{40000} : size_t{5000}, std::chrono::milliseconds(bulk ? 1000 : 250)};
  return std::unique_ptr<RowInserter>(
      std::make_unique<db::BatchedInserter>(std::move(target), std::move(on_outcome), limits, std::move(stop)));
}

Result<RowEditResult> MySqlDatabase::update_row(std::string_view table, ValueMap primary_keys,
                                                std::string_view column, Json value, OptText catalog, OptText schema,
                                                std::stop_token stop) {
  // Without a key the UPDATE would change every row of the table.
  if (primary_keys.empty()) return make_error("Cannot update a row without primary key values");
  const auto keys = sorted_entries(std::move(primary_keys));
  const std::string ref = object_reference(table, catalog, schema);
  KAVRIN_TRY(session, session_in(catalog, schema, stop));
  std::vector<std::string> names{std::string(column)};
  for (const auto& k : keys) names.push_back(k.first);
  KAVRIN_TRY(rules, column_rules(session, ref, names, stop));

  BoundStatement st;
  st.text("UPDATE " + ref + " SET " + quote_backtick(column) + " = ");
  const CellRule set_rule = rule_of(rules, std::string(column));
  const auto json_equal = json_equality(version_);
  if (set_rule == CellRule::Json && json_equal && !value.is_null()) {
    st.json_value(quote_backtick(column), value, *json_equal);
  } else {
    st.value(value, set_rule);
  }
  st.text(" WHERE ");
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) st.text(" AND ");
    const CellRule key_rule = rule_of(rules, keys[i].first);
    if (key_rule == CellRule::Json && json_equal && !keys[i].second.is_null()) {
      st.json_key(quote_backtick(keys[i].first), keys[i].second, *json_equal);
      continue;
    }
    st.text(quote_backtick(keys[i].first) + " = ");
    st.value(keys[i].second, key_rule);
  }

  // In a transaction, so that a key that matches several rows changes none of them.
  KAVRIN_CHECK(session.run("START TRANSACTION", stop));
  auto counted = session.execute_typed(st.sql, st.params, stop);
  const bool keep = counted.ok() && counted->matched == 1;
  if (auto ended = session.run(keep ? "COMMIT" : "ROLLBACK", stop); !ended.ok() && counted.ok()) {
    return std::move(ended).take_error();
  }
  KAVRIN_TRY(count, std::move(counted));
  KAVRIN_CHECK(check_one_row(count.matched));
  // The rows the key matched, as the other backends count: writing a value back unchanged still edits one row.
  return RowEditResult{count.matched, std::move(st.display)};
}

}  // namespace kavrin::mysql
