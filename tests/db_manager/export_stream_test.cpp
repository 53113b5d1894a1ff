// An export's rows reach its writer in pieces, in order, while the statement
// is still reading; a writer that fails stops the statement.
#include <gtest/gtest.h>

#include <stdexcept>

#include "db/sqlite/sqlite_database.hpp"
#include "db_manager/export_stream.hpp"
#include "support/temp_dir.hpp"

using namespace kavrin;

namespace {

// Returns null when the second open fails, so each test asserts the pointer before it dereferences
// it. The first connection is there to create the file, and it stays open until this function
// returns.
std::shared_ptr<db::sqlite::SqliteDatabase> open_file(const kavrin::testing::TempDir& dir) {
  // The database opens a file that exists.
  auto made = db::sqlite::Connection::open((dir / "rows.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(made.ok()) << made.error();
  auto opened = db::sqlite::open_sqlite_database((dir / "rows.db").string());
  EXPECT_TRUE(opened.ok()) << opened.error();
  return opened.ok() ? opened.value() : nullptr;
}

// The placeholder is the last number to count to: with 3 the rows are 1, 2, 3, named "row 1" to
// "row 3". The first SELECT has no condition, so a limit of 0 would still give the row 1; a caller
// that wants no rows has to append a WHERE that rejects it.
constexpr const char* kCount =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) SELECT i, 'row ' || i AS name FROM n";

}  // namespace

TEST(ExportStream, PiecesArriveInOrderEachWithTheColumns) {
  kavrin::testing::TempDir dir;
  auto db = open_file(dir);
  ASSERT_TRUE(db);
  for (int64_t total : {0, 1, 8192, 20000}) {
    std::vector<size_t> sizes;
    // Lives outside the callback so that the count runs on from one piece to the next: a row lost,
    // repeated or swapped at a boundary shows up as a mismatch.
    int64_t next = 1;
    bool columns_right = true;
    Status done = stream_export(*db, fmt::format(kCount, total) + (total == 0 ? " WHERE 0" : ""), std::nullopt,
                                std::nullopt, std::nullopt, [&](const QueryResult& piece) -> Status {
                                  sizes.push_back(piece.rows.size());
                                  // A piece without rows is not checked for its columns. The &=
                                  // keeps an early mismatch from being hidden by a later piece
                                  // that matches.
                                  if (piece.rows.size()) columns_right &= piece.columns == std::vector<std::string>{"i", "name"};
                                  for (size_t r = 0; r < piece.rows.size(); ++r) {
                                    // An error returned here ends the export, and its text is
                                    // printed by the assertion on done.
                                    if (piece.rows.at(r, 0).integer() != next) return make_error("out of order");
                                    if (piece.rows.at(r, 1).text != fmt::format("row {}", next)) return make_error("bad text");
                                    ++next;
                                  }
                                  return {};
                                });
    ASSERT_TRUE(done.ok()) << total << ": " << done.error();
    // The callback cannot notice rows missing at the end; this does, since 20000 rows must leave
    // next at 20001.
    EXPECT_EQ(next, total + 1);
    EXPECT_TRUE(columns_right);
    // Several pieces for a large result, and always a last one, which may be empty.
    ASSERT_FALSE(sizes.empty());
    // The division counts the full pieces and the 1 is the last one, which is empty when total is
    // an exact multiple of kPieceRows.
    EXPECT_EQ(sizes.size(), total <= 0 ? 1u : static_cast<size_t>(total) / kPieceRows + 1) << total;
  }
}

TEST(ExportStream, AFailedWriteStopsTheStatementAndIsTheAnswer) {
  kavrin::testing::TempDir dir;
  auto db = open_file(dir);
  ASSERT_TRUE(db);
  size_t pieces = 0;
  // Without the stop this would read a billion rows.
  Status done = stream_export(*db, fmt::format(kCount, 1000000000), std::nullopt, std::nullopt, std::nullopt,
                              [&](const QueryResult&) -> Status {
                                // Calls 1 and 2 succeed and call 3 fails, so a final count of 3
                                // proves that no piece was handed over after the failure.
                                return ++pieces == 3 ? Status(make_error("Cannot write out.csv: No space left on device"))
                                                     : Status();
                              });
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "Cannot write out.csv: No space left on device");
  EXPECT_EQ(pieces, 3u);
  // The connection is fit for the next statement.
  auto again = db->execute_query("SELECT 1 AS one", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->rows.at(0, 0).integer(), 1);
}

TEST(ExportStream, AWriterThatThrowsFailsTheExportWithItsText) {
  kavrin::testing::TempDir dir;
  auto db = open_file(dir);
  ASSERT_TRUE(db);
  // The exception has to come back as a failed Status carrying its what() text; if it escaped
  // stream_export, the test would fail before the assertions.
  Status done = stream_export(*db, fmt::format(kCount, 100000), std::nullopt, std::nullopt, std::nullopt,
                              [&](const QueryResult&) -> Status { throw std::runtime_error("no memory left"); });
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "no memory left");
}

TEST(ExportStream, AStatementErrorIsTheAnswerAndNothingIsWritten) {
  kavrin::testing::TempDir dir;
  auto db = open_file(dir);
  ASSERT_TRUE(db);
  size_t pieces = 0;
  Status done = stream_export(*db, "SELECT * FROM missing", std::nullopt, std::nullopt, std::nullopt,
                              [&](const QueryResult&) -> Status { return ++pieces, Status(); });
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().find("no such table"), std::string::npos) << done.error();
  // Unlike a result with no rows, which still delivers one empty piece, a statement that fails to
  // start must not call the writer at all.
  EXPECT_EQ(pieces, 0u);
}
