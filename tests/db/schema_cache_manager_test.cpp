// The schema cache file: its table, freshness by lifetime, clears, and the
// closed cache.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include "db/schema_cache_manager.hpp"
#include "support/temp_dir.hpp"

namespace kavrin {
namespace {

using testing::TempDir;

// A fixed time in seconds, so that the ages in the lifetime cases are exact and do not depend on
// the real clock.
constexpr int64_t kNow = 1'750'000'000;

// The one column of the one row `sql` answers, read straight from the file.
std::string query_file(const std::filesystem::path& file, const char* sql) {
  // Uses its own read-only connection, so it sees what has reached the file and not what the
  // manager holds in memory. A failed prepare or an empty answer leaves "<no row>" in place, which
  // then shows up in the failed comparison.
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::string out = "<no row>";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// Gives each test an opened cache in its own folder with a clock the test can set. The order of
// the members matters: cache is built from dir and its clock reads now, so both must be declared
// before it.
class SchemaCache : public ::testing::Test {
 protected:
  // A constructor cannot use the ASSERT macros, since they return from the function, hence EXPECT.
  SchemaCache() { EXPECT_TRUE(cache.init().ok()); }

  std::filesystem::path file() const { return dir.path() / "cache" / "schema_cache.db"; }

  TempDir dir;
  int64_t now = kNow;
  // The lambda reads the field at each call, so assigning to now takes effect on the next
  // operation without rebuilding the cache.
  SchemaCacheManager cache{dir.path(), [this] { return now; }};
};

TEST_F(SchemaCache, InitCreatesTheFileWithTheTableTextKept) {
  // SQLite stores the statement's text from the table name on, line breaks and indentation
  // included, so even re-indenting the CREATE TABLE in the manager fails this comparison.
  EXPECT_EQ(query_file(file(), "SELECT sql FROM sqlite_master WHERE name = 'schema_cache'"),
            "CREATE TABLE schema_cache (\n"
            "                connection_id TEXT PRIMARY KEY,\n"
            "                schema_json   TEXT NOT NULL,\n"
            "                fetched_at    INTEGER NOT NULL\n"
            "            )");
  // A second manager opens the same file and finds the table there.
  SchemaCacheManager again(dir.path());
  // The fixture's manager still has the file open here, so init must cope both with an existing
  // table and with a second connection.
  EXPECT_TRUE(again.init().ok());
}

TEST(SchemaCacheFile, IsTheOwnersOnlyWhoeverMadeItsFolder) {
  TempDir dir;
  // With mask 022 a newly created file would normally come out as 0644, so the 0600 expected below
  // has to come from the manager. The mask belongs to the whole process, which is why the old one
  // is kept and put back.
  const mode_t old_mask = ::umask(022);
  // A folder made by someone else with open bits, and a file an older version left readable.
  std::filesystem::create_directory(dir.path() / "cache");
  ::chmod((dir.path() / "cache").c_str(), 0755);
  SchemaCacheManager fresh(dir.path());
  ASSERT_TRUE(fresh.init().ok());
  ASSERT_TRUE(fresh.set_cache("c1", "[]").ok());
  TempDir older;
  std::filesystem::create_directory(older.path() / "cache");
  {
    // The inner scope destroys this manager before the file's mode is loosened, so the next init
    // is the one that has to tighten it again.
    SchemaCacheManager first(older.path());
    ASSERT_TRUE(first.init().ok());
  }
  ::chmod((older.path() / "cache" / "schema_cache.db").c_str(), 0644);
  SchemaCacheManager again(older.path());
  ASSERT_TRUE(again.init().ok());
  ::umask(old_mask);
  for (const auto& file : {dir.path() / "cache" / "schema_cache.db", older.path() / "cache" / "schema_cache.db"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Masking with 0777 drops the file type bits that stat also reports in st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

struct TtlCase {
  const char* name;
  int64_t age_seconds;  // now minus the time of the write
  // No value means no limit on age, which differs from 0: that accepts a row only within the
  // second it was written.
  std::optional<uint32_t> ttl_minutes;
  bool fresh;
};

class SchemaCacheTtl : public SchemaCache, public ::testing::WithParamInterface<TtlCase> {};

TEST_P(SchemaCacheTtl, AnswersOnlyAFreshRowAndKeepsAStaleOne) {
  // Sets the clock back for the write and forward again for the read, so the row gets the wanted
  // age without sleeping. A negative age puts the write in the future.
  now = kNow - GetParam().age_seconds;
  ASSERT_TRUE(cache.set_cache("c1", R"([{"name":"users"}])").ok());
  now = kNow;
  auto got = cache.get_cache("c1", GetParam().ttl_minutes);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->has_value(), GetParam().fresh);
  // Comparing the text as well as its presence makes sure a stale row's content does not leak out.
  EXPECT_EQ(got->value_or("<nothing>"), GetParam().fresh ? R"([{"name":"users"}])" : "<nothing>");
  // Stale or not, the row is still there for a read without a lifetime.
  EXPECT_TRUE(cache.get_cache("c1", std::nullopt)->has_value());
  // Reading must neither delete the row nor refresh its time, so fetched_at still holds the moment
  // of the write.
  EXPECT_EQ(query_file(file(), "SELECT fetched_at FROM schema_cache"), std::to_string(kNow - GetParam().age_seconds));
}

// A row is fresh while its age is at most the lifetime times 60: at one minute, 60 seconds passes
// and 61 does not. The largest lifetime comes to 257698037700 seconds, which does not fit in 32
// bits, so the product needs a wider type.
INSTANTIATE_TEST_SUITE_P(Cases, SchemaCacheTtl,
                         ::testing::Values(TtlCase{"NoLifetimeAnyAge", 100'000'000, std::nullopt, true},
                                           TtlCase{"OneMinuteAtSixtySeconds", 60, 1, true},
                                           TtlCase{"OneMinuteAtSixtyOneSeconds", 61, 1, false},
                                           TtlCase{"ZeroInTheSameSecond", 0, 0, true},
                                           TtlCase{"ZeroOneSecondLater", 1, 0, false},
                                           TtlCase{"FutureRowIsFresh", -3600, 0, true},
                                           TtlCase{"LargestLifetime", 100'000'000, 4294967295u, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SchemaCache, MissingRowEmptyListingAndReplacement) {
  auto got = cache.get_cache("none", std::nullopt);
  // A missing row is a success holding no value; errors are kept for a cache that cannot answer.
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());

  // An empty listing is a real answer and must not be taken for a missing row.
  ASSERT_TRUE(cache.set_cache("c1", "[]").ok());
  EXPECT_EQ(cache.get_cache("c1", 5)->value_or("<nothing>"), "[]");

  now = kNow + 600;
  ASSERT_TRUE(cache.set_cache("c1", "[1]").ok());
  // With a lifetime of 0 this read succeeds only if the replacement also renewed fetched_at; the
  // first write's time would make the row 600 seconds old.
  EXPECT_EQ(cache.get_cache("c1", 0)->value_or("<nothing>"), "[1]");
  EXPECT_EQ(query_file(file(), "SELECT count(*) FROM schema_cache"), "1");
}

TEST_F(SchemaCache, IdsAreBoundNotPasted) {
  // Pasted into the SQL, this id would close the string and match every row or drop the table.
  // Bound as a value, it is just an odd key.
  const std::string id = "x' OR '1'='1'; DROP TABLE schema_cache; --";
  ASSERT_TRUE(cache.set_cache("c1", "[1]").ok());
  ASSERT_TRUE(cache.set_cache(id, "[2]").ok());
  EXPECT_EQ(cache.get_cache(id, std::nullopt)->value_or(""), "[2]");
  ASSERT_TRUE(cache.clear_cache(id).ok());
  EXPECT_FALSE(cache.get_cache(id, std::nullopt)->has_value());
  // The other row surviving shows that the clear matched the id as a whole.
  EXPECT_EQ(cache.get_cache("c1", std::nullopt)->value_or(""), "[1]");
}

TEST_F(SchemaCache, ClearsRemoveRows) {
  ASSERT_TRUE(cache.set_cache("c1", "[1]").ok());
  ASSERT_TRUE(cache.set_cache("c2", "[2]").ok());
  // Clearing an id that has no row counts as success, so callers need not check first.
  EXPECT_TRUE(cache.clear_cache("never-cached").ok());
  ASSERT_TRUE(cache.clear_cache("c1").ok());
  EXPECT_FALSE(cache.get_cache("c1", std::nullopt)->has_value());
  EXPECT_TRUE(cache.get_cache("c2", std::nullopt)->has_value());
  ASSERT_TRUE(cache.clear_all_cache().ok());
  EXPECT_FALSE(cache.get_cache("c2", std::nullopt)->has_value());
}

TEST(SchemaCacheClosed, EveryOperationAnswersNotInitialized) {
  TempDir dir;
  // A regular file stands where the data folder should be, so no cache folder can be made beneath
  // it and init has to fail.
  testing::spit(dir.path() / "data-file", "x");
  SchemaCacheManager uncreatable(dir.path() / "data-file");
  EXPECT_FALSE(uncreatable.init().ok());
  SchemaCacheManager never_opened(dir.path());
  // A failed init and an init that was never called must leave the manager in the same state,
  // answering each operation with the same error.
  for (SchemaCacheManager* cache : {&uncreatable, &never_opened}) {
    EXPECT_EQ(cache->get_cache("c1", std::nullopt).error(), "SchemaCacheManager not initialized");
    EXPECT_EQ(cache->get_cache("c1", 5).error(), "SchemaCacheManager not initialized");
    EXPECT_EQ(cache->set_cache("c1", "[]").error(), "SchemaCacheManager not initialized");
    EXPECT_EQ(cache->clear_cache("c1").error(), "SchemaCacheManager not initialized");
    EXPECT_EQ(cache->clear_all_cache().error(), "SchemaCacheManager not initialized");
  }
}

TEST(SchemaCacheClosed, AFileThatIsNoDatabaseLeavesTheCacheClosed) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "cache");
  // The content is long enough to be read as a header but lacks SQLite's signature, so SQLite
  // itself supplies the error text expected below.
  testing::spit(dir.path() / "cache" / "schema_cache.db", std::string(4096, 'x'));
  SchemaCacheManager cache(dir.path());
  auto init = cache.init();
  ASSERT_FALSE(init.ok());
  EXPECT_EQ(init.error(), "file is not a database");
  // The failed init must not leave a half-open handle behind that later calls would try to use.
  EXPECT_EQ(cache.get_cache("c1", std::nullopt).error(), "SchemaCacheManager not initialized");
}

}  // namespace
}  // namespace kavrin
