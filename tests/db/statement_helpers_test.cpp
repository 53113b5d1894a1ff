// parse_query, get_effective_context and the small text helpers.
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "db/session_state.hpp"
#include "db/utils.hpp"

using namespace kavrin;

namespace {
// Checks how a statement's text is classified and how names and values are quoted, without a
// server. parse_query yields the upper-cased text, the read flag and the table name; the session
// checks then work on that upper-cased text, so they depend on parsing having run first. The
// remaining tests cover the fallback between context values, the escaping helpers, and the index
// listing a backend inherits when it does not provide its own.
struct ParseCase {
  const char* query;
  // A present hint becomes the table name unchanged, even when empty or padded, and wins over the
  // name in the query: " hint " beats the a of SELECT * FROM a.
  std::optional<std::string> hint;
  const char* upper;  // nullptr: not checked
  bool is_read;
  std::optional<std::string> table;
};
}  // namespace

TEST(ParseQuery, TableOfCases) {
  // A table is found only after a single-spaced SELECT * FROM, in either case. The name ends at
  // the first whitespace, and quotes come off its two ends only, so `my t` gives my and
  // [dbo].[Users] gives dbo].[Users. Outer whitespace is trimmed from the upper-cased text, but a
  // trailing semicolon stays.
  const ParseCase cases[] = {
      {"  select * from Users; ", {}, "SELECT * FROM USERS;", true, "Users"},
      {"SELECT * FROM `my t`", {}, nullptr, true, "my"},
      {"SELECT * FROM [dbo].[Users]", {}, nullptr, true, "dbo].[Users"},
      {"SELECT * FROM public.users WHERE a = 1", {}, nullptr, true, "public.users"},
      {"SELECT * FROM \"Mixed\";;", {}, nullptr, true, "Mixed"},
      {"SELECT * FROM ;", {}, nullptr, true, ""},
      {"SELECT * FROM t", {}, nullptr, true, "t"},
      {"SELECT * FROM\u00a0t", {}, nullptr, true, std::nullopt},         // no plain space after FROM
      {"SELECT * FROM \u3000tab\u00a0x", {}, nullptr, true, "tab"},     // Unicode spaces split tokens
      {"SELECT  * FROM t", {}, nullptr, true, std::nullopt},
      {"SELECT *FROM t", {}, nullptr, true, std::nullopt},
      {"SELECT a FROM t", {}, nullptr, true, std::nullopt},
      {"WITH x AS (SELECT 1) SELECT * FROM t", {}, nullptr, true, std::nullopt},
      {"EXPLAIN SELECT * FROM t", {}, nullptr, true, std::nullopt},
      {"show tables", {}, "SHOW TABLES", true, std::nullopt},
      {"describe t", {}, nullptr, true, std::nullopt},
      {"DeScRiBe t", {}, nullptr, true, std::nullopt},
      {"desc t", {}, nullptr, false, std::nullopt},
      {"pragma table_info(t)", {}, nullptr, true, std::nullopt},
      {"SELECTED", {}, nullptr, true, std::nullopt},  // a plain prefix test
      {"(select 1)", {}, nullptr, false, std::nullopt},
      {"-- c\nselect 1", {}, nullptr, false, std::nullopt},
      {"   ", "h", "", false, "h"},
      {"", {}, "", false, std::nullopt},
      {"UPDATE t SET a=1", "", nullptr, false, ""},
      {"SELECT * FROM a", " hint ", nullptr, true, " hint "},
      {"\u00a0\u2003select 'straße'\u2028", {}, "SELECT 'STRASSE'", true, std::nullopt},
  };
  for (const auto& c : cases) {
    QueryInfo info = parse_query(c.query, c.hint);
    if (c.upper) {
      EXPECT_EQ(info.upper_query, c.upper) << c.query;
    }
    EXPECT_EQ(info.is_read, c.is_read) << c.query;
    EXPECT_EQ(info.table_name, c.table) << c.query;
  }
}

TEST(SessionState, StatementsThatSetTheSessionTheyRunIn) {
  struct Case {
    const char* query;
    bool sets;
  };
  // The keyword must end where a word ends: SET@v and USE`shop` count, SETTINGS and USER_TABLES do
  // not. SET forms that reach beyond the session, such as GLOBAL or PERSIST, are excluded, and so
  // is a SET inside an UPDATE. A SELECT counts when it calls set_config.
  const Case cases[] = {
      {"SET TIME ZONE 'Asia/Kolkata'", true},
      {"set search_path to s1", true},
      {"SET @v = 5", true},
      {"SET@v=5", true},
      {"SET SESSION sql_mode = ''", true},
      {"SET NAMES latin1", true},
      {"use shop", true},
      {"USE`shop`", true},
      {"SELECT set_config('TimeZone', 'UTC', false)", true},
      {"SET GLOBAL max_connections = 10", false},
      {"SET @@GLOBAL.sql_mode = ''", false},
      {"SET PERSIST max_connections = 10", false},
      {"SET PERSIST_ONLY max_connections = 10", false},
      {"SET PASSWORD = 'x'", false},
      {"SET DEFAULT ROLE r TO u", false},
      {"SETTINGS", false},
      {"USER_TABLES", false},
      {"UPDATE t SET a = 1", false},
      {"SELECT * FROM t LIMIT 10 OFFSET 20", false},
  };
  for (const auto& c : cases) {
    const QueryInfo info = parse_query(c.query, std::nullopt);
    EXPECT_EQ(sets_session_state(info.upper_query), c.sets) << c.query;
    // A fresh result for each row, so a message left by an earlier statement cannot satisfy a
    // later check.
    QueryResult result;
    note_session_message(result, info.upper_query);
    EXPECT_EQ(result.messages.has_value(), c.sets) << c.query;
  }
}

TEST(EffectiveContext, FirstPresentAndNonEmpty) {
  using O = std::optional<std::string>;
  EXPECT_EQ(get_effective_context(O(""), O("s"), O("d")), O("s"));
  // Only the empty string is skipped; a single space counts as a value because nothing is trimmed.
  EXPECT_EQ(get_effective_context(O(" "), O("s"), O("d")), O(" "));
  // When nothing is usable the answer is nullopt, not the last empty string, so callers need to
  // test for one case only.
  EXPECT_EQ(get_effective_context(O(""), std::nullopt, O("")), std::nullopt);
  EXPECT_EQ(get_effective_context(std::nullopt, std::nullopt, O("d")), O("d"));
}

TEST(TextHelpers, HexQuotesAndColumns) {
  // The length 3 is needed because the bytes start with a zero: built from the bare literal, the
  // string would be empty.
  EXPECT_EQ(bytes_to_hex(std::string("\x00\x0f\xa0", 3)), "000fa0");
  EXPECT_EQ(bytes_to_hex(""), "");
  EXPECT_EQ(escape_single_quotes("''"), "''''");
  // A backslash is not taken as an escape, so the quote after it is still doubled.
  EXPECT_EQ(escape_single_quotes("a\\'b"), "a\\''b");
  EXPECT_EQ(quote_backtick("a`b"), "`a``b`");
  EXPECT_EQ(quote_double("a\"b"), "\"a\"\"b\"");
  // Only the closing bracket is doubled, since an opening one cannot end a bracketed name.
  EXPECT_EQ(quote_bracket("a]b[c"), "[a]]b[c]");
  // A missing value is the bare word NULL, which keeps it apart from the quoted text 'NULL'.
  EXPECT_EQ(display_literal(std::nullopt), "NULL");
  EXPECT_EQ(display_literal("it's"), "'it''s'");

  std::vector<TableColumn> cols{{"a", "int"}, {"A", "text"}, {"a", "bigint"}};
  // Keys are case-sensitive, so a and A stay apart. Of the two columns named a the later one wins,
  // which leaves two entries and bigint for a.
  auto by_name = columns_by_name(cols);
  EXPECT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name.at("a").data_type, "bigint");
}

namespace {
// Implements nothing but what the interface requires, to reach its default.
class NoIndexes : public Database {
 public:
  // The stubs return empty values and ignore their arguments, so nothing here can affect the
  // inherited index listing.
  Result<QueryResult> execute_query(std::string_view, OptText, OptText, OptText, std::stop_token) override {
    return QueryResult{};
  }
  Result<QueryResult> get_table_list(OptText, OptText, std::stop_token) override { return QueryResult{}; }
  Result<QueryResult> get_routine_list(OptText, OptText, std::stop_token) override { return QueryResult{}; }
  Result<std::vector<DbObject>> get_objects(std::stop_token) override { return std::vector<DbObject>{}; }
  Result<RowEditResult> update_row(std::string_view, ValueMap, std::string_view, Json, OptText, OptText,
                                   std::stop_token) override {
    return RowEditResult{};
  }
  Result<RowEditResult> insert_row(std::string_view, ValueMap, OptText, OptText, std::stop_token) override {
    return RowEditResult{};
  }
  Result<TableDefinition> get_table_definition(std::string_view, OptText, OptText, std::stop_token) override {
    return TableDefinition{};
  }
  Status create_table(TableDefinition, std::stop_token) override { return {}; }
  Status alter_table(TableDefinition, TableDefinition, std::stop_token) override { return {}; }
  Result<std::string> generate_table_sql(std::optional<TableDefinition>, TableDefinition, std::stop_token) override {
    return std::string();
  }
  Result<RoutineDefinition> get_routine_definition(std::string_view, std::string_view, OptText, OptText,
                                                   std::stop_token) override {
    return RoutineDefinition{};
  }
  Status save_routine(RoutineDefinition, std::stop_token) override { return {}; }
  Result<ViewDefinition> get_view_definition(std::string_view, OptText, OptText, std::stop_token) override {
    return ViewDefinition{};
  }
  Status save_view(ViewDefinition, std::stop_token) override { return {}; }
  void close() override {}
};
}  // namespace

TEST(DatabaseInterface, DefaultIndexListingIsEmpty) {
  NoIndexes db;
  auto info = db.get_table_indexes("no_such_table", std::nullopt, std::nullopt, {});
  // Must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(info.ok());
  // Both lists appear as empty arrays rather than being left out or null, so a reader of the JSON
  // can loop over them without a check.
  EXPECT_EQ(to_json_compact(*info), R"({"indexes":[],"foreignKeys":[]})");
}
