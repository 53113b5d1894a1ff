// A statement's result written to the page while the statement still reads
// it: the same text as the whole result, failures and Stop after the first
// rows, and a reader that goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "commands/reply.hpp"
#include "db_manager/db_manager.hpp"
#include "fakes/fake_database.hpp"
#include "support/db_cli.hpp"
#include "support/row_frames_reader.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/test_servers_pg.hpp"

using namespace kavrin;
using namespace std::chrono_literals;
using kavrin::testing::FakeDatabase;

namespace {

// The time a statement took is its own in each run.
// A plain scan: std::regex over a result of tens of megabytes takes a minute
// in the sanitized build.
std::string without_time(const std::string& text) {
  static constexpr std::string_view kKey = "\"executionTimeMs\":";
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at; (at = text.find(kKey, from)) != std::string::npos;) {
    const size_t digits = at + kKey.size();
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    out.append(text, from, digits - from);
    if (end > digits) out += '0';
    from = end;
  }
  out.append(text, from);
  return out;
}

struct Written {
  std::string text;
  size_t pieces = 0;
};

// The answer of `reply` as a transport writes it, in small pieces.
Written answer_of(const commands::Reply& reply, const std::function<bool(const Written&)>& go_on = {},
                  commands::Reply::Form form = commands::Reply::Form::Json) {
  Written out;
  reply.stream_answer(
      [&](std::string_view piece) {
        out.text.append(piece);
        ++out.pieces;
        return !go_on || go_on(out);
      },
      4096, form);
  return out;
}

constexpr auto kFrames = commands::Reply::Form::RowFrames;

// The frames hold the record's columns and, for each row, the text of each
// column's member in its JSON form, byte for byte; the members after the rows too.
void expect_frames_of(const kavrin::testing::ReadFrames& frames, const QueryResult& whole) {
  const std::string record = to_json_compact(whole);
  const size_t rows_at = record.find(",\"rows\":[");
  const size_t tail_at = record.rfind("],\"affectedRows\":");
  ASSERT_NE(rows_at, std::string::npos);
  ASSERT_NE(tail_at, std::string::npos);
  EXPECT_EQ(frames.head_text, record.substr(0, rows_at) + "}");
  std::string rows;
  for (size_t r = 0; r < frames.rows.size(); ++r) {
    rows += r == 0 ? "{" : ",{";
    size_t written = 0;
    for (size_t c = 0; c < whole.columns.size(); ++c) {
      if (!frames.rows[r][c]) continue;
      if (written++ > 0) rows += ',';
      append_json_string(rows, whole.columns[c]);
      rows += ':';
      rows += *frames.rows[r][c];
    }
    rows += '}';
  }
  EXPECT_EQ(frames.rows.size(), whole.rows.size());
  EXPECT_TRUE(rows == record.substr(rows_at + 9, tail_at - rows_at - 9)) << "the rows differ from the JSON's";
  EXPECT_EQ(without_time(frames.tail_text), without_time("{" + record.substr(tail_at + 2)));
}

commands::Reply reply_of(Result<DbManager::QueryAnswer> answer) {
  if (!answer.ok()) return std::move(answer).take_error();
  if (auto* whole = std::get_if<QueryResult>(&answer.value())) {
    return commands::Reply::deferred(std::make_shared<const QueryResult>(std::move(*whole)));
  }
  return commands::Reply::streamed(std::get<std::shared_ptr<ResultStream>>(std::move(answer).value()));
}

class SqliteStream : public ::testing::Test {
 protected:
  void SetUp() override {
    path = (dir.path() / "data.db").string();
    // Mixed cells, integers beyond 2^53 among them, and a key for editing.
    auto made = kavrin::testing::run_command(
        {"sqlite3", "-batch", path,
         "CREATE TABLE t (id INTEGER PRIMARY KEY, big INTEGER, name TEXT, price REAL, raw BLOB, note TEXT);"
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 30000) "
         "INSERT INTO t SELECT x, 9007199254740993 + x, 'row \"' || x || '\" ünï', x / 4.0, "
         "CASE WHEN x % 7 = 0 THEN x'00ff' END, CASE WHEN x % 3 = 0 THEN NULL ELSE 'n' END FROM c;"});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    ASSERT_TRUE(db.connect(ConnectionConfig{"s", "S", DbType::SQLite, path, 0, ""}).ok());
  }

  kavrin::testing::TempDir dir;
  std::string path;
  DbManager db;
};

}  // namespace

TEST_F(SqliteStream, AStreamedResultIsTheWholeResultsText) {
  auto whole = db.execute_query("s", "SELECT * FROM t", {}, {}, {}, {});
  ASSERT_TRUE(whole.ok()) << whole.error();
  ASSERT_EQ(whole->primary_keys, std::vector<std::string>{"id"});
  const std::string expected = "{\"ok\":" + to_json_compact(*whole) + "}";

  auto answer = db.stream_query("s", "SELECT * FROM t", {}, {}, {}, "e1");
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(answer->index(), 1u) << "30000 rows come in pieces";
  auto reply = reply_of(std::move(answer));
  const Written streamed = answer_of(reply);
  EXPECT_GT(streamed.pieces, 2u);
  EXPECT_EQ(without_time(streamed.text), without_time(expected));
  // The entry went with the stream.
  EXPECT_FALSE(db.cancel_query("e1"));

  // Written whole (a page that cannot read a stream), the same text.
  auto again = reply_of(db.stream_query("s", "SELECT * FROM t", {}, {}, {}, {}));
  ASSERT_TRUE(again.settle().ok());
  EXPECT_EQ(without_time("{\"ok\":" + again.value() + "}"), without_time(expected));

  // A small result is answered whole, as before.
  auto small = db.stream_query("s", "SELECT id, big FROM t WHERE id < 3", {}, {}, {}, "e2");
  ASSERT_TRUE(small.ok());
  ASSERT_EQ(small->index(), 0u);
  EXPECT_EQ(std::get<QueryResult>(*small).rows.size(), 2u);
  EXPECT_FALSE(db.cancel_query("e2"));
}

// The page's own form: the same cells as the JSON, in frames cut while the
// statement reads, for a result in pieces and for one answered whole.
TEST_F(SqliteStream, RowFramesHoldTheCellsOfTheJson) {
  const std::string query =
      "SELECT *, '' AS empty, NULL AS none, x'00ff' AS bin, '{\"k\": [1, 2]}' AS doc, "
      "CAST('12345678901234567890.125' AS TEXT) AS dec FROM t";
  auto whole = db.execute_query("s", query, {}, {}, {}, {});
  ASSERT_TRUE(whole.ok()) << whole.error();
  auto answer = db.stream_query("s", query, {}, {}, {}, {});
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(answer->index(), 1u);
  auto reply = reply_of(std::move(answer));
  ASSERT_TRUE(reply.answers_in(kFrames));
  const Written streamed = answer_of(reply, {}, kFrames);
  const auto frames = kavrin::testing::read_row_frames(streamed.text);
  EXPECT_GT(frames.row_frames, 10u) << "frames are cut at about the piece's size";
  // The first rows go out alone, before the statement reads on, for the grid to draw at once.
  EXPECT_GT(frames.first_frame_rows, 0u);
  EXPECT_LE(frames.first_frame_rows, 1000u);
  expect_frames_of(frames, *whole);
  // Beyond 2^53, NULL against the empty text, as their texts.
  EXPECT_EQ(frames.rows[0][1], "9007199254740994");
  EXPECT_EQ(frames.rows[2][5], "null");
  EXPECT_EQ(frames.rows[0][6], "\"\"");
  EXPECT_EQ(frames.rows[0][10], "\"12345678901234567890.125\"");

  // A small result answered whole comes as frames too.
  auto small = db.stream_query("s", "SELECT id, big, note FROM t WHERE id <= 3", {}, {}, {}, {});
  ASSERT_TRUE(small.ok());
  ASSERT_EQ(small->index(), 0u);
  const QueryResult small_whole = std::get<QueryResult>(*small);
  const auto small_frames = kavrin::testing::read_row_frames(answer_of(reply_of(std::move(small)), {}, kFrames).text);
  EXPECT_EQ(small_frames.row_frames, 1u);
  expect_frames_of(small_frames, small_whole);

  // An answer that is no result set is written as JSON, whatever was asked.
  const commands::Reply plain(std::string("[1,2]"));
  EXPECT_FALSE(plain.answers_in(kFrames));
  EXPECT_EQ(answer_of(plain, {}, kFrames).text, "{\"ok\":[1,2]}");
}

// The pieces' memory is used again for the pieces after them: rows that get
// shorter, then NULL, then longer again come out exactly as the whole result's.
TEST_F(SqliteStream, ReusedPiecesHoldOnlyTheirOwnRows) {
  const std::string query =
      "SELECT id, CASE WHEN id <= 10000 OR id > 25000 THEN printf('%.*c', 300 + id % 700, 'x') "
      "WHEN id % 2 = 0 THEN NULL ELSE 's' || id END AS t, "
      "CASE WHEN id <= 10000 THEN printf('%.*c', 1500, 'y') END AS u FROM t";
  auto whole = db.execute_query("s", query, {}, {}, {}, {});
  ASSERT_TRUE(whole.ok()) << whole.error();
  for (auto form : {commands::Reply::Form::Json, kFrames}) {
    auto answer = db.stream_query("s", query, {}, {}, {}, {});
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_EQ(answer->index(), 1u);
    const Written streamed = answer_of(reply_of(std::move(answer)), {}, form);
    if (form == kFrames) {
      expect_frames_of(kavrin::testing::read_row_frames(streamed.text), *whole);
    } else {
      EXPECT_EQ(without_time(streamed.text), without_time("{\"ok\":" + to_json_compact(*whole) + "}"));
    }
  }
}

TEST_F(SqliteStream, RowFramesEndWithAFailureAfterTheFirstRows) {
  auto reply = reply_of(db.stream_query(
      "s", "SELECT id, CASE WHEN id = 20000 THEN abs(-9223372036854775808) ELSE big END AS v FROM t", {}, {}, {},
      "e"));
  ASSERT_TRUE(reply.is_deferred());
  const auto frames = kavrin::testing::read_row_frames(answer_of(reply, {}, kFrames).text);
  EXPECT_GT(frames.rows.size(), 0u);
  EXPECT_LT(frames.rows.size(), 20000u);
  EXPECT_FALSE(frames.tail);
  EXPECT_EQ(frames.error, "integer overflow");

  // Stop while rows arrive, and a reader that goes away.
  auto endless = reply_of(db.stream_query(
      "s", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x, x * 2 FROM c", {}, {}, {},
      "run"));
  bool cancelled = false;
  const auto stopped = kavrin::testing::read_row_frames(answer_of(
                                                            endless,
                                                            [&](const Written& so_far) {
                                                              if (so_far.pieces == 20) cancelled = db.cancel_query("run");
                                                              return true;
                                                            },
                                                            kFrames)
                                                            .text);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(stopped.error, "Query cancelled by user");
  auto gone = reply_of(db.stream_query(
      "s", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c", {}, {}, {}, "gone"));
  EXPECT_EQ(answer_of(gone, [](const Written& so_far) { return so_far.pieces < 5; }, kFrames).pieces, 5u);
  EXPECT_TRUE(db.cancel_query("gone")) << "registered while the reply is kept";
  auto next = db.execute_query("s", "SELECT 1 AS one", {}, {}, {}, {});
  ASSERT_TRUE(next.ok()) << next.error();
}

TEST_F(SqliteStream, AFailureAfterTheFirstRowsIsTheAnswer) {
  // abs() of the smallest integer fails at row 20000, long after the first rows went out.
  auto reply = reply_of(db.stream_query(
      "s", "SELECT id, CASE WHEN id = 20000 THEN abs(-9223372036854775808) ELSE big END AS v FROM t", {}, {}, {},
      "e"));
  ASSERT_TRUE(reply.ok());
  ASSERT_TRUE(reply.is_deferred());
  const Written streamed = answer_of(reply);
  EXPECT_TRUE(streamed.text.starts_with("{\"ok\":{\"columns\":[\"id\",\"v\"]")) << streamed.text.substr(0, 80);
  EXPECT_TRUE(streamed.text.ends_with("]},\"err\":\"integer overflow\"}")) << streamed.text.substr(streamed.text.size() - 80);
  EXPECT_EQ(streamed.text.find("affectedRows"), std::string::npos);

  // Written whole, the reply is the error.
  auto whole = reply_of(db.stream_query(
      "s", "SELECT id, CASE WHEN id = 20000 THEN abs(-9223372036854775808) ELSE big END AS v FROM t", {}, {}, {},
      {}));
  EXPECT_FALSE(whole.settle().ok());
  EXPECT_EQ(whole.error(), "integer overflow");
}

TEST_F(SqliteStream, StopWhileRowsArriveEndsTheAnswerAtOnce) {
  // Endless rows: only Stop ends this statement.
  auto reply = reply_of(db.stream_query(
      "s", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x, x * 2 FROM c", {}, {}, {},
      "run"));
  ASSERT_TRUE(reply.is_deferred());
  bool cancelled = false;
  const Written streamed = answer_of(reply, [&](const Written& so_far) {
    if (so_far.pieces == 20) cancelled = db.cancel_query("run");
    return true;
  });
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(streamed.text.ends_with("]},\"err\":\"Query cancelled by user\"}"))
      << streamed.text.substr(streamed.text.size() - 80);
  EXPECT_FALSE(db.cancel_query("run"));
  // The connection serves the next statement.
  auto next = db.execute_query("s", "SELECT count(*) AS n FROM t", {}, {}, {}, {});
  ASSERT_TRUE(next.ok()) << next.error();
}

TEST_F(SqliteStream, AReaderThatGoesAwayStopsTheStatement) {
  for (int run = 0; run < 3; ++run) {
    auto reply = reply_of(db.stream_query(
        "s", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c", {}, {}, {}, "gone"));
    ASSERT_TRUE(reply.is_deferred());
    const Written streamed = answer_of(reply, [](const Written& so_far) { return so_far.pieces < 5; });
    EXPECT_EQ(streamed.pieces, 5u);
    EXPECT_TRUE(db.cancel_query("gone")) << "registered while the reply is kept";
  }
  // Each endless statement stopped and gave its connection back.
  auto next = db.execute_query("s", "SELECT 1 AS one", {}, {}, {}, {});
  ASSERT_TRUE(next.ok()) << next.error();
}

// Rows that come slowly go out while the statement runs, and the keys and
// time known only at its end follow them.
TEST(ResultStream, FirstRowsGoOutBeforeTheStatementEnds) {
  auto fake = std::make_shared<FakeDatabase>();
  std::atomic<bool> release{false};
  std::atomic<bool> ended{false};
  fake->on_stream = [&](std::string_view, ResultPieces& sink, std::stop_token stop) -> Status {
    QueryResult first;
    first.columns = {"id", "big"};
    first.column_types = {"INTEGER", "INTEGER"};
    first.rows.set_width(2);
    first.rows.add_row({int64_t{1}, uint64_t{18446744073709551615u}});
    sink.piece(first);
    // The next rows wait on the reader: an answer that waited for them would
    // come only once this gives up.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!release && !stop.stop_requested() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    QueryResult second = first;
    sink.piece(second);
    QueryResult rest;
    rest.columns = first.columns;
    rest.column_types = first.column_types;
    rest.rows.set_width(2);
    rest.primary_keys = {"id"};
    rest.table_name = "t";
    rest.execution_time_ms.value = 7;
    rest.messages = std::vector<std::string>{"a note"};
    ended = true;
    return send_rest(std::move(rest), sink);
  };
  DbManager db([&](const ConnectionConfig&) -> Result<OpenedBackend> { return OpenedBackend{fake, "v"}; });
  ASSERT_TRUE(db.connect(ConnectionConfig{"f", "F", DbType::SQLite, "x", 0, ""}).ok());

  auto answer = db.stream_query("f", "SELECT", {}, {}, {}, {});
  ASSERT_TRUE(answer.ok());
  ASSERT_EQ(answer->index(), 1u);
  EXPECT_FALSE(ended) << "answered while the statement runs";
  auto reply = reply_of(std::move(answer));
  const Written streamed = answer_of(reply, [&](const Written& so_far) {
    // The first rows reach the reader while the statement still waits.
    if (so_far.text.find("18446744073709551615") != std::string::npos && !ended) release = true;
    return true;
  });
  EXPECT_EQ(streamed.text,
            "{\"ok\":{\"columns\":[\"id\",\"big\"],\"columnTypes\":[\"INTEGER\",\"INTEGER\"],\"rows\":["
            "{\"id\":1,\"big\":18446744073709551615},{\"id\":1,\"big\":18446744073709551615}],"
            "\"affectedRows\":0,\"executionTimeMs\":7,\"primaryKeys\":[\"id\"],\"tableName\":\"t\","
            "\"messages\":[\"a note\"]}}");
  EXPECT_TRUE(ended);
  EXPECT_TRUE(release) << "the first rows came only after the statement gave up waiting";
}

// Types that only the catalog names (an enum, a domain) are named in the
// columns that go out before the rows, as in the whole result; the key of
// the table comes with the end.
TEST(ResultStream, PostgresTypesAndKeysAreTheWholeResults) {
  KAVRIN_PG_SERVER_OR_SKIP(pg);
  kavrin::testing::PgScratchDatabase scratch(pg);
  auto made = scratch.exec(
      "CREATE TYPE mood AS ENUM ('calm', 'glad');"
      "CREATE DOMAIN small_text AS text CHECK (length(VALUE) < 40);"
      "CREATE TABLE t (id bigint PRIMARY KEY, m mood, s small_text, big numeric);"
      "INSERT INTO t SELECT g, CASE WHEN g % 2 = 0 THEN 'glad' ELSE 'calm' END::mood, 'row ' || g, "
      "9007199254740993 + g FROM generate_series(1, 30000) g");
  ASSERT_FALSE(made) << *made;
  DbManager db;
  ASSERT_TRUE(db.connect(ConnectionConfig{"pg", "PG", DbType::PostgreSQL, pg.host, pg.port, pg.user, pg.password,
                                          scratch.name()})
                  .ok());
  const std::string query = "SELECT * FROM t ORDER BY id";
  auto whole = db.execute_query("pg", query, std::string("t"), {}, {}, {});
  ASSERT_TRUE(whole.ok()) << whole.error();
  // A domain's values are sent as its base type.
  EXPECT_EQ(whole->column_types, (std::vector<std::string>{"INT8", "mood", "TEXT", "NUMERIC"}));
  auto answer = db.stream_query("pg", query, std::string("t"), {}, {}, {});
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(answer->index(), 1u);
  const Written streamed = answer_of(reply_of(std::move(answer)));
  EXPECT_EQ(without_time(streamed.text), without_time("{\"ok\":" + to_json_compact(*whole) + "}"));
  EXPECT_NE(streamed.text.find("\"primaryKeys\":[\"id\"]"), std::string::npos);
  // The last row, as the server's own client reads it.
  std::string last = kavrin::testing::psql_cli(pg.host, pg.port, pg.user, pg.password, scratch.name(),
                                               "SELECT big FROM t WHERE id = 30000");
  last.erase(last.find_last_not_of("\r\n") + 1);
  ASSERT_EQ(last, "9007199254770993");
  const size_t row = streamed.text.find("{\"id\":30000,\"m\":\"glad\",\"s\":\"row 30000\",\"big\":");
  ASSERT_NE(row, std::string::npos);
  const std::string cells = streamed.text.substr(row, streamed.text.find('}', row) - row);
  EXPECT_NE(cells.find(last), std::string::npos) << cells;
}
