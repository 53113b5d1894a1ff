/*
 * Checks the text work around a model call, from the database schema to the SQL in the reply.
 * Exclusion patterns decide which objects are left out, the compact schema turns objects into one
 * line each, and that text goes with the question into a system and a user prompt. The ChatML form
 * joins the two prompts into one string, the token estimate measures text, and the last step cuts
 * the SQL out of the answer. The functions are called here with plain values, so no test depends
 * on another.
 */
#include "ai/prompt_parts.hpp"

#include <gtest/gtest.h>

namespace kavrin::ai {
namespace {

DbObject object(std::string name, std::vector<ColumnInfo> columns, OptText description = std::nullopt) {
  DbObject o;
  o.name = std::move(name);
  o.object_type = "table";
  o.columns = std::move(columns);
  o.description = std::move(description);
  return o;
}

// The first form that fits decides. A trailing "*" makes a prefix test, so "*" alone is an empty
// prefix and matches everything; a leading "*" makes a suffix test; the rest is looked for
// anywhere in the name. Patterns are trimmed and case is ignored. A blank pattern is skipped,
// since an empty text is contained in every name.
TEST(AiPrompt, ExclusionPatternsAreTestedInOrderPrefixSuffixThenContains) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    bool excluded;
  } cases[] = {
      {"anything", {}, false},
      {"anything", {"*"}, true},
      {"log_2024", {"log_*"}, true},
      {"LOG_a", {"log_*"}, true},
      {"catalog_x", {"log_*"}, false},
      {"orders_tmp", {"*_tmp"}, true},
      {"tmp_orders", {"*_tmp"}, false},
      {"*temp_x", {"*temp*"}, true},  // ends with "*": a prefix test for "*temp"
      {"my_temp_x", {"*temp*"}, false},
      {"audit_log", {"audit"}, true},
      {"my_audit", {"audit"}, true},
      {"Audit", {" AUDIT\t"}, true},
      {"ΣΟΦΊΑ", {"σοφία"}, true},  // full Unicode lower-casing
      {"x", {"   "}, false},
      {"b_table", {"a", "b_*"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_excluded(c.name, c.patterns), c.excluded) << c.name;

  // Commas and line feeds both separate patterns, and blank pieces are dropped.
  EXPECT_TRUE(split_exclude_patterns(" , ,\n\n ,").empty());
  EXPECT_EQ(split_exclude_patterns("a,b\nc"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(split_exclude_patterns(" v_* ,\n"), (std::vector<std::string>{"v_*"}));
}

TEST(AiPrompt, CompactSchemaLinesAndKeyTags) {
  std::vector<DbObject> objects = {
      object("orders", {{"id", "int"}, {"customer_id", "int"}, {"total", "decimal(10,2)"}},
             "Customer orders\nsince 2020"),
      object("Users", {{"USERS_ID", "bigint"}}),
      object("log", {}),
  };
  // Here the columns are never assigned, while "log" above has an empty list. Both must print as
  // "()".
  DbObject no_columns;
  no_columns.name = "v";
  no_columns.object_type = "view";
  objects.push_back(no_columns);
  EXPECT_EQ(compact_schema(objects),
            "orders: (id:int [PK], customer_id:int [FK], total:decimal(10,2)) -- Customer orders since 2020\n"
            "Users: (USERS_ID:bigint [PK])\n"
            "log: ()\n"
            "v: ()\n");
  EXPECT_EQ(compact_schema({}), "");

  // Case is ignored. "id", or the table name plus "_id", is tagged PK; another name ending in
  // "_id" is tagged FK. So users_id is PK in users, while user_id is FK in orders.
  struct Tag {
    const char* table;
    const char* column;
    const char* line;
  } tags[] = {
      {"Users", "ID", "Users: (ID:t [PK])\n"},         {"users", "users_id", "users: (users_id:t [PK])\n"},
      {"orders", "user_id", "orders: (user_id:t [FK])\n"}, {"t", "_id", "t: (_id:t [FK])\n"},
      {"t", "id_card", "t: (id_card:t)\n"},             {"whatever", "Id", "whatever: (Id:t [PK])\n"},
  };
  for (const auto& t : tags) EXPECT_EQ(compact_schema({object(t.table, {{t.column, "t"}})}), t.line);

  // Each line feed becomes one space: two of them after "-- " leave three spaces. An empty
  // description drops the "--" part, and a carriage return is kept.
  EXPECT_EQ(compact_schema({object("d", {}, "\n\n")}), "d: () --   \n");
  EXPECT_EQ(compact_schema({object("d", {}, "")}), "d: ()\n");
  EXPECT_EQ(compact_schema({object("d", {}, "a\r\nb")}), "d: () -- a\r b\n");
}

// Four characters make a token, rounded up. The last line tells characters from bytes: five
// letters of two bytes give 2, where ten bytes would give 3.
TEST(AiPrompt, TokenEstimateCountsCharacters) {
  EXPECT_EQ(estimate_tokens(""), 0u);
  EXPECT_EQ(estimate_tokens("abc"), 1u);
  EXPECT_EQ(estimate_tokens("abcd"), 1u);
  EXPECT_EQ(estimate_tokens("abcde"), 2u);
  EXPECT_EQ(estimate_tokens("\xF0\x9F\x99\x82"), 1u);  // one four-byte emoji
  EXPECT_EQ(estimate_tokens("ééééé"), 2u);
}

TEST(AiPrompt, PromptsCarryTheDialectRules) {
  auto sqlite = build_prompt_parts("SQLite", "t: ()\n", "How many?");
  EXPECT_EQ(sqlite.system,
            "You are a SQLite SQL expert. Convert the user's natural language question into a correct, executable "
            "SQLite SQL query.\nOutput ONLY the SQL query \xE2\x80\x94 no explanation, no markdown fences, no "
            "comments.\n\nDialect rules:\n- Use LIMIT N OFFSET M\n- No BOOLEAN type; use INTEGER 0/1\n"
            "- Use datetime('now') for current timestamp");
  EXPECT_EQ(sqlite.user, "Database schema:\nt: ()\n\nQuestion: How many?");
  // The schema text brings its own line feed, so an empty one leaves just the blank line before
  // the question.
  EXPECT_EQ(build_prompt_parts("SQLite", "", "q").user, "Database schema:\n\nQuestion: q");

  const std::string tsql = "\n\nDialect rules:\n- Use TOP N or OFFSET M ROWS FETCH NEXT N ROWS ONLY";
  for (const char* name : {"SQLServer", "MSSQL", "SqlServer", "SQL Server"})
    EXPECT_NE(build_prompt_parts(name, "", "q").system.find(tsql), std::string::npos) << name;
  EXPECT_NE(build_prompt_parts("MariaDB", "", "q").system.find("- Use LIMIT N for row limits (not TOP)\n"
                                                               "- Use backtick quotes for reserved word identifiers\n"
                                                               "- Use NOW() for current timestamp"),
            std::string::npos);
  EXPECT_TRUE(build_prompt_parts("PostgreSQL", "", "q").system.ends_with("- Use NOW() or CURRENT_TIMESTAMP"));
  EXPECT_TRUE(build_prompt_parts("Oracle", "", "q").system.ends_with("- Use SYSDATE for current date"));
  // A dialect without rules still gets the general instructions, but the prompt ends there with no
  // "Dialect rules" heading.
  auto mongo = build_prompt_parts("MongoDB", "", "q");
  EXPECT_TRUE(mongo.system.starts_with("You are a MongoDB SQL expert."));
  EXPECT_TRUE(mongo.system.ends_with("no comments."));
  EXPECT_TRUE(build_prompt_parts("sqlite", "", "q").system.ends_with("no comments."));  // names are exact

  // The assistant turn is left open, so the model's text continues from there.
  EXPECT_EQ(chatml_prompt({"S", "U"}),
            "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n");
}

// A block marked "sql" in lower case is taken without its mark. Other marks are read as a plain
// fence, so "SQL" or "postgresql" stays in the result. With no closing fence the answer comes back
// whole, only trimmed.
TEST(AiPrompt, CleanSqlTakesTheFirstFencedBlock) {
  struct Case {
    const char* answer;
    const char* sql;
  } cases[] = {
      {"Here:\n```sql\nSELECT 1;\n```\nDone", "SELECT 1;"},
      {"```\nSELECT 2\n```", "SELECT 2"},
      {"```sql\nSELECT 3", "```sql\nSELECT 3"},
      {"```SQL\nSELECT 4\n```", "SQL\nSELECT 4"},
      {"```postgresql\nSELECT 5\n```", "postgresql\nSELECT 5"},
      {"a```sql x```b```sql y```", "x"},
      {"```\nA\n``` and ```\nB\n```", "A"},
      {"  SELECT 6;\n\xE2\x80\x83", "SELECT 6;"},  // Unicode white space trimmed
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_sql(c.answer), c.sql) << c.answer;
}

}  // namespace
}  // namespace kavrin::ai
