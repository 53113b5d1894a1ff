// Import and export through DbManager on SQLite files, each against a peer in
// the same run:
//   a 100,000-row CSV import against the sqlite3 shell's `.import --csv`;
//   an XLSX export of a 1,000,000-row table against python3-xlsxwriter in
//   constant-memory mode reading the same table through Python's sqlite3;
//   the import of that workbook, its peak memory beside that of a quarter of it.
// Row counts: KAVRIN_BENCH_IMPORT_ROWS, KAVRIN_BENCH_EXPORT_ROWS.

#include <filesystem>

#include "transfer_bench.hpp"
#include "db/sqlite/sqlite_handle.hpp"

using namespace kavrin;
using namespace kavrin::bench;
namespace fs = std::filesystem;

namespace {

// Builds t in one SQL script, so path must not already hold a table t. The recursive query starts
// from SELECT 1 before it tests the bound, so even rows = 0 gives one row.
bool fill_table(const std::string& path, long rows) {
  auto conn = db::sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn.ok()) return false;
  // No journal and no syncing make the fill quick, at the price of no rollback, which suits a
  // scratch file. Row i = 12 gets amount 0.12, quantity 12, status 'open' (12 % 3 = 0), day 1 + 12
  // = 13 and a NULL note (12 % 4 = 0). Days stay within 1 to 28.
  auto made = conn.value()->exec(fmt::format(
      "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
      "CREATE TABLE t(id INTEGER PRIMARY KEY, customer_id INTEGER, amount REAL, name TEXT, email TEXT,"
      " quantity INTEGER, discount REAL, status TEXT, created_at TEXT, note TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})"
      " INSERT INTO t SELECT i, i % 5000, (i % 100000) / 100.0, 'Customer ' || (i % 7919),"
      " 'user' || i || '@example.com', i % 17, (i % 30) / 100.0,"
      " CASE i % 3 WHEN 0 THEN 'open' WHEN 1 THEN 'shipped' ELSE 'closed' END,"
      " '2024-01-' || printf('%02d', 1 + i % 28) || ' 12:34:56', CASE WHEN i % 4 = 0 THEN NULL ELSE 'n' || i END"
      " FROM n;",
      rows));
  return made.ok();
}

// Takes the database and the output path as arguments. Row 0 holds the column names, so data
// starts at row 1. Constant-memory mode flushes a row once a later one begins, so cells have to be
// written in row order. NULLs are skipped and leave no cell.
constexpr const char* kXlsxPeer =
    "import sqlite3, sys, xlsxwriter\n"
    "db = sqlite3.connect(sys.argv[1])\n"
    "book = xlsxwriter.Workbook(sys.argv[2], {'constant_memory': True})\n"
    "sheet = book.add_worksheet()\n"
    "cur = db.execute('SELECT * FROM t')\n"
    "sheet.write_row(0, 0, [d[0] for d in cur.description])\n"
    "for r, row in enumerate(cur, 1):\n"
    "    for c, v in enumerate(row):\n"
    "        if v is not None: sheet.write(r, c, v)\n"
    "book.close()\n";

// A missing file is first created with zero bytes, which SQLite accepts as an empty database; an
// existing one is left as it is. The id also serves as the connection's name.
bool connect(DbManager& db, const std::string& id, const std::string& path) {
  if (!fs::exists(path)) std::ofstream(path).flush();
  auto connected = db.connect(ConnectionConfig{id, id, DbType::SQLite, path, 0, ""});
  if (!connected.ok()) std::fprintf(stderr, "connect: %s\n", connected.error().c_str());
  return connected.ok();
}

}  // namespace

int main() {
  // atol turns text that is no number into 0.
  const long import_rows = std::atol(env_or("KAVRIN_BENCH_IMPORT_ROWS", "100000"));
  const long export_rows = std::atol(env_or("KAVRIN_BENCH_EXPORT_ROWS", "1000000"));
  // The process id keeps runs going on at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / fmt::format("kavrin-bench-transfer-{}", ::getpid());
  fs::create_directories(dir);
  DbManager db;

  // ---- CSV import into a new table, against sqlite3 .import.
  const std::string csv = (dir / "rows.csv").string();
  write_csv(csv, import_rows);
  // Both start far above any real time, so the first round's result replaces them.
  double ours = 1e9, peer = 1e9;
  for (int round = 0; round < 3; ++round) {
    // New files for each round, so that every import has to create its table and none appends to
    // the rows of the round before.
    const std::string file = (dir / fmt::format("import{}.db", round)).string();
    const std::string peer_file = (dir / fmt::format("peer{}.db", round)).string();
    if (!connect(db, "imp", file)) return 1;
    Timed t = timed_import(db, csv_import("imp", csv, "t"));
    // The next round connects under the same id, so this one is released first, even when the
    // import failed.
    db.disconnect("imp");
    if (!t.ok) return 1;
    ours = std::min(ours, t.seconds);
    // The peer's time covers starting the shell as well as the import.
    peer = std::min(peer, run_quietly({"sqlite3", peer_file, ".import --csv " + csv + " t"}));
  }
  std::printf("rows: %ld x 10 columns of CSV\n", import_rows);
  print_ratio("CSV import into SQLite (best of 3)", ours, "sqlite3 .import --csv", peer, "<= 3x and < 3 s");

  // ---- XLSX export, against python3-xlsxwriter in constant-memory mode.
  const std::string table_file = (dir / "table.db").string();
  const std::string quarter_file = (dir / "quarter.db").string();
  // The quarter table exists for the memory figures: with 1,000,000 rows it holds 250,000, and a
  // peak that follows the row count shows as a fourfold difference.
  if (!fill_table(table_file, export_rows) || !fill_table(quarter_file, export_rows / 4)) return 1;
  if (!connect(db, "big", table_file) || !connect(db, "quarter", quarter_file)) return 1;
  auto export_to = [&](const std::string& id, const std::string& path) {
    ExportConfig e;
    e.connection_id = id;
    e.source_type = "table";
    e.source_name = "t";
    e.output_format = "excel";
    e.output_path = path;
    return timed([&] { return db.perform_export(e); });
  };
  const std::string xlsx = (dir / "big.xlsx").string(), quarter_xlsx = (dir / "quarter.xlsx").string();
  // The small export runs first because peak_kb is counted from the resident size at the start.
  // Memory the process kept from the big export would raise that base and hide part of the small
  // one's need.
  Timed quarter_export = export_to("quarter", quarter_xlsx);
  Timed big_export = export_to("big", xlsx);
  if (!quarter_export.ok || !big_export.ok) return 1;
  // Runs once, reads the same table file and includes the interpreter's start.
  const double xlsx_peer = run_quietly({"/usr/bin/python3", "-c", kXlsxPeer, table_file, (dir / "peer.xlsx").string()});
  std::printf("rows: %ld x 10 columns to XLSX (%.1f MiB file)\n", export_rows,
              static_cast<double>(fs::file_size(xlsx)) / (1024.0 * 1024.0));
  // This ratio is peer/ours, the reverse of print_ratio, so higher is better: 2 s against 6 s
  // prints 3.00x.
  std::printf("XLSX export: ours %.3f s, python3-xlsxwriter constant_memory %.3f s, peer/ours %.2fx faster (goal >= 3x)\n",
              big_export.seconds, xlsx_peer, xlsx_peer / big_export.seconds);
  std::printf("XLSX export peak memory added: %.1f MiB for %ld rows, %.1f MiB for %ld rows\n",
              static_cast<double>(quarter_export.peak_kb) / 1024.0, export_rows / 4,
              static_cast<double>(big_export.peak_kb) / 1024.0, export_rows);

  // ---- XLSX export of doubles that need all 17 digits: every cell is put
  // right after the writer saved the sheet, while the peer writes them so itself.
  const std::string doubles_file = (dir / "doubles.db").string();
  {
    // The enclosing block ends conn's life before DbManager and the peer open the file.
    auto conn = db::sqlite::Connection::open(doubles_file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!conn.ok()) return 1;
    // Row 1 stores 0.14285714285714285 and 0.30000000000000004. The third column is random, so the
    // workbook differs from run to run.
    auto made = conn.value()->exec(fmt::format(
        "PRAGMA journal_mode=OFF; CREATE TABLE t(id INTEGER PRIMARY KEY, a REAL, b REAL, c REAL);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})"
        " INSERT INTO t SELECT i, i / 7.0, 0.1 * i + 0.2, random() / 3.0 FROM n;",
        export_rows / 4));
    if (!made.ok()) return 1;
  }
  if (!connect(db, "doubles", doubles_file)) return 1;
  Timed doubles_export = export_to("doubles", (dir / "doubles.xlsx").string());
  if (!doubles_export.ok) return 1;
  const double doubles_peer =
      run_quietly({"/usr/bin/python3", "-c", kXlsxPeer, doubles_file, (dir / "doubles-peer.xlsx").string()});
  std::printf("XLSX export of %ld rows x 3 doubles of 17 digits: ours %.3f s, python3-xlsxwriter %.3f s, "
              "peer/ours %.2fx faster\n",
              export_rows / 4, doubles_export.seconds, doubles_peer, doubles_peer / doubles_export.seconds);

  // ---- XLSX import: memory as the rows grow.
  auto import_xlsx = [&](const std::string& path, const std::string& target) {
    // Timed{} has ok = false, so a failed connection is caught by the same check as a failed
    // import.
    if (!connect(db, "x", target)) return Timed{};
    // csv_import fits a workbook too: it maps the ten column names to themselves, and fill_table
    // gives t the same names.
    ImportConfig c = csv_import("x", path, "t");
    Timed t = timed_import(db, c);
    db.disconnect("x");
    return t;
  };
  Timed quarter_import = import_xlsx(quarter_xlsx, (dir / "xq.db").string());
  // Small before big again, for the same reason as with the exports.
  Timed big_import = import_xlsx(xlsx, (dir / "xb.db").string());
  if (!quarter_import.ok || !big_import.ok) return 1;
  std::printf("XLSX import into SQLite: %ld rows %.3f s (%.0f rows/s)\n", export_rows, big_import.seconds,
              static_cast<double>(export_rows) / big_import.seconds);
  std::printf("XLSX import peak memory added: %.1f MiB for %ld rows, %.1f MiB for %ld rows (goal: flat)\n",
              static_cast<double>(quarter_import.peak_kb) / 1024.0, export_rows / 4,
              static_cast<double>(big_import.peak_kb) / 1024.0, export_rows);
  // The connections big, quarter and doubles are still open here; POSIX allows open files to be
  // unlinked.
  fs::remove_all(dir);
  return 0;
}
