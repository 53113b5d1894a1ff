/*
 * Finds the rows of an import batch that repeat a unique key or refer to a missing row.
 * read_key_checks gathers the keys the import's columns fully cover, the KeyFinder constructor
 * turns them into fixed queries, and find loads a batch's key fields into a temporary table and
 * merges the row numbers those queries return. The temporary table belongs to one session, so find
 * and drop need the same connection. An empty list from find means no row was caught, while no
 * list means a statement failed.
 */
#include "db/mysql/key_check.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "db/mysql/load_data.hpp"
#include "db/utils.hpp"

namespace kavrin::mysql {

namespace {

// Named for the import alone: a temporary table hides a table of its name
// from the session.
constexpr std::string_view kKeysTable = "kavrin_import_batch_keys";

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold in non-ASCII names.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Result<std::vector<KeyCheck>> read_key_checks(MySqlSession& session, const OptBytes& schema, const std::string& table,
                                              const std::vector<std::string>& columns, std::stop_token stop) {
  // Column names compare without case, as the server compares them.
  std::vector<std::string> wanted;
  for (const auto& c : columns) wanted.push_back(lower(c));
  auto position = [&](const OptBytes& name) -> std::optional<size_t> {
    if (!name) return std::nullopt;
    const auto at = std::find(wanted.begin(), wanted.end(), lower(*name));
    if (at == wanted.end()) return std::nullopt;
    return static_cast<size_t>(at - wanted.begin());
  };
  struct Key {
    KeyCheck check;
    // Once false it stays false: a single column that cannot be checked drops the whole key, since
    // the remaining columns alone would report rows the key accepts.
    bool usable = true;
  };
  std::map<std::string, Key> keys;  // by kind and name
  KAVRIN_TRY(unique, session.query_bound(
                         "SELECT INDEX_NAME, COLUMN_NAME, SUB_PART FROM information_schema.STATISTICS "
                         "WHERE TABLE_SCHEMA = COALESCE(?, DATABASE()) AND TABLE_NAME = ? AND NON_UNIQUE = 0 "
                         "ORDER BY INDEX_NAME, SEQ_IN_INDEX",
                         {schema, table}, stop));
  for (const auto& row : unique.rows) {
    if (row.size() < 3 || !row[0]) continue;
    // The "u" and "f" prefixes keep a unique index and a foreign key of the same name apart in the
    // one map.
    Key& key = keys["u" + *row[0]];
    const auto at = position(row[1]);
    // SUB_PART is set when only a prefix is indexed. With the first 10 characters indexed, two
    // longer values can collide though they differ as a whole, which the equality tests built
    // later would miss.
    if (!at || row[2]) key.usable = false;
    else key.check.columns.push_back(*at);
  }
  KAVRIN_TRY(foreign, session.query_bound(
                          "SELECT CONSTRAINT_NAME, COLUMN_NAME, REFERENCED_TABLE_SCHEMA, REFERENCED_TABLE_NAME, "
                          "REFERENCED_COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE "
                          "WHERE TABLE_SCHEMA = COALESCE(?, DATABASE()) AND TABLE_NAME = ? "
                          "AND REFERENCED_TABLE_NAME IS NOT NULL ORDER BY CONSTRAINT_NAME, ORDINAL_POSITION",
                          {schema, table}, stop));
  for (const auto& row : foreign.rows) {
    if (row.size() < 5 || !row[0] || !row[2] || !row[3] || !row[4]) continue;
    Key& key = keys["f" + *row[0]];
    const auto at = position(row[1]);
    if (!at) {
      key.usable = false;
      continue;
    }
    // This and the push to referenced_columns happen together, in ORDINAL_POSITION order, so index
    // i names the same key part in both lists.
    key.check.columns.push_back(*at);
    key.check.referenced = quote_backtick(*row[2]) + "." + quote_backtick(*row[3]);
    key.check.referenced_columns.push_back(quote_backtick(*row[4]));
  }
  std::vector<KeyCheck> out;
  for (auto& [name, key] : keys) {
    if (key.usable && !key.check.columns.empty()) out.push_back(std::move(key.check));
  }
  return out;
}

KeyFinder::KeyFinder(std::string table_ref, const std::vector<std::string>& columns, std::vector<KeyCheck> checks)
    : table_ref_(std::move(table_ref)), column_names_(columns), checks_(std::move(checks)) {
  // Keys may share columns, but the temporary table needs each field once: keys on {2, 0} and {2}
  // leave {0, 2}, giving the fields k0 and k2.
  for (const auto& check : checks_) key_columns_.insert(key_columns_.end(), check.columns.begin(), check.columns.end());
  std::sort(key_columns_.begin(), key_columns_.end());
  key_columns_.erase(std::unique(key_columns_.begin(), key_columns_.end()), key_columns_.end());
  // The keys table names an import column's field k<position>.
  auto field = [](size_t column) { return fmt::format("k{}", column); };
  for (const auto& check : checks_) {
    // For a unique key on columns 0 and 2, named `a` and `c`, present becomes "k.k0 IS NOT NULL
    // AND k.k2 IS NOT NULL", match becomes "t.`a` = k.k0 AND t.`c` = k.k2", and partition becomes
    // "k0, k2".
    std::string present, match, partition;
    for (size_t i = 0; i < check.columns.size(); ++i) {
      const std::string k = field(check.columns[i]);
      present += fmt::format("{}k.{} IS NOT NULL", i ? " AND " : "", k);
      partition += (i ? ", " : "") + k;
      const std::string& other = check.referenced ? check.referenced_columns[i] : column_names_[check.columns[i]];
      match += fmt::format("{}t.{} = k.{}", i ? " AND " : "", other, k);
    }
    // A key with a NULL is never refused: a NULL matches no other value, and
    // a foreign key takes a NULL as no reference. Joins: the server looks each
    // row's key up, where it ran the same test as EXISTS many times slower.
    if (check.referenced) {
      // Testing one referenced column is enough: in a joined row it equals a non-NULL key field,
      // so it is NULL only where the LEFT JOIN found no match.
      queries_.push_back(fmt::format("SELECT k.kavrin_n FROM {} k LEFT JOIN {} t ON {} WHERE {} AND t.{} IS NULL",
                                     kKeysTable, *check.referenced, match, present, check.referenced_columns[0]));
      continue;
    }
    // A unique key takes two queries: this one finds values already in the table, the next finds
    // repeats inside the batch. If rows 3, 5 and 9 share a value, they are numbered 1, 2 and 3, so
    // 5 and 9 are reported and 3 is not.
    queries_.push_back(fmt::format("SELECT k.kavrin_n FROM {} k JOIN {} t ON {} WHERE {}", kKeysTable, table_ref_,
                                   match, present));
    // Each value after its first in the batch.
    queries_.push_back(fmt::format("SELECT d.kavrin_n FROM (SELECT k.kavrin_n, ROW_NUMBER() OVER (PARTITION BY {} "
                                   "ORDER BY k.kavrin_n) AS r FROM {} k WHERE {}) d WHERE d.r > 1",
                                   partition, kKeysTable, present));
  }
}

bool KeyFinder::create(MySqlConnection& conn, bool in_memory) {
  // The key columns as the table has them: the same types, character sets and collations.
  std::string select = "CAST(0 AS UNSIGNED) AS kavrin_n";
  for (size_t c : key_columns_) select += fmt::format(", {} AS k{}", column_names_[c], c);
  // LIMIT 0 copies the column definitions without rows. The DROP comes first so that a second call
  // can replace the in-memory table with one in the default engine.
  created_ = conn.run(fmt::format("DROP TEMPORARY TABLE IF EXISTS {}", kKeysTable)).ok() &&
             conn.run(fmt::format("CREATE TEMPORARY TABLE {} {}AS SELECT {} FROM {} LIMIT 0", kKeysTable,
                                  in_memory ? "ENGINE=MEMORY " : "", select, table_ref_))
                 .ok();
  // Records whether find still has another engine to fall back on.
  in_memory_ = created_ && in_memory;
  return created_;
}

std::optional<std::vector<size_t>> KeyFinder::find(MySqlConnection& conn, std::string_view keys_text, size_t rows) {
  // In memory it loads fastest; a key the engine cannot hold (a TEXT), or a
  // batch's keys beyond its size limit, go to the server's default engine.
  if (!created_ && !create(conn, true) && !create(conn, false)) return std::nullopt;
  // This order must match the lines of keys_text: the row number, then the fields in key_columns()
  // order.
  std::string fields = "kavrin_n";
  for (size_t c : key_columns_) fields += fmt::format(", k{}", c);
  const std::string load = fmt::format("LOAD DATA LOCAL INFILE '{}' INTO TABLE {} CHARACTER SET utf8mb4 FIELDS "
                                       "TERMINATED BY X'09' ESCAPED BY X'5C' LINES TERMINATED BY X'0A' ({})",
                                       kLoadFileName, kKeysTable, fields);
  auto loaded = [&] {
    // The table still holds the previous batch, whose rows would otherwise be reported again under
    // this batch's numbers.
    if (!conn.run(fmt::format("DELETE FROM {}", kKeysTable)).ok()) return false;
    auto count = conn.load_local(load, kLoadFileName, keys_text);
    // A row skipped with a mere warning would leave its key unchecked, so a short count fails the
    // load.
    return count.ok() && count->affected == rows;
  };
  // The retry replaces the table and loads the whole batch again. It leaves in_memory_ false, so
  // later batches stay with the default engine.
  if (!loaded() && !(in_memory_ && create(conn, false) && loaded())) return std::nullopt;
  std::vector<size_t> out;
  for (const auto& query : queries_) {
    auto found = conn.query(query);
    // Rows found so far are discarded, because a partial list would pass for a complete one.
    if (!found.ok()) return std::nullopt;
    for (const auto& row : found->rows) {
      size_t n = 0;
      if (row.empty() || !row[0]) return std::nullopt;
      if (std::from_chars(row[0]->data(), row[0]->data() + row[0]->size(), n).ec != std::errc()) return std::nullopt;
      out.push_back(n);
    }
  }
  // A row can break several keys: 4 and 7 from one query and 7 and 2 from another become 2, 4, 7.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void KeyFinder::drop(MySqlConnection& conn) {
  if (created_) (void)conn.run(fmt::format("DROP TEMPORARY TABLE IF EXISTS {}", kKeysTable));
  // Cleared even if the DROP failed, so a later find builds the table again, and create drops any
  // leftover first.
  created_ = false;
}

}  // namespace kavrin::mysql
