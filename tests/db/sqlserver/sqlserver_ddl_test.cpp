// The SQL Server text builders: literals, the type map, row edits, CREATE and
// ALTER TABLE, view and routine saves.
#include <gtest/gtest.h>

#include "db/sqlserver/sqlserver_ddl.hpp"
#include "design_helpers.hpp"

using namespace kavrin;
using namespace kavrin::sqlserver;
using namespace kavrin::sqlserver::testing;

// Compares the text returned by the SQL Server builders with exact expected strings, with no
// connection opened. Most tests walk a table of cases, each pairing an input with the SQL it must
// give. The builders feed one another: literals reappear in the row edits, mapped types in CREATE
// and ALTER TABLE, and both of those in the combined text generator. A change to quoting or to the
// type map therefore shows up in several tables at once, and the simplest failing table is the
// best place to start.
TEST(SqlServerLiteral, TableOfCases) {
  struct Case {
    Json value;
    const char* literal;
  };
  // Strings get the N prefix and each single quote inside them is doubled, so O'Brien becomes
  // N'O''Brien'. 18446744073709551615 is the largest unsigned 64-bit value and would not survive a
  // signed conversion. Objects and arrays are first written as compact JSON and then quoted like
  // any string, which is why the quote in "it's" is doubled there too.
  const Case cases[] = {
      {nullptr, "NULL"},
      {true, "1"},
      {false, "0"},
      {42, "42"},
      {-3.5, "-3.5"},
      {Json(18446744073709551615ull), "18446744073709551615"},
      {"x", "N'x'"},
      {"O'Brien", "N'O''Brien'"},
      {"", "N''"},
      {"\xe2\x82\xac 'a''b'", "N'\xe2\x82\xac ''a''''b'''"},
      {Json::parse(R"({"k":"v"})"), "N'{\"k\":\"v\"}'"},
      {Json::parse(R"([1,"it's"])"), "N'[1,\"it''s\"]'"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_sql_literal(c.value), c.literal) << c.value.dump();
}

TEST(SqlServerTypeMap, TableOfCases) {
  struct Case {
    const char* type;
    // Text rather than a number, because a length may also be "max" or a precision and scale such
    // as "10,4". An empty {} means that no length was given, which selects the default of the
    // type.
    OptText length;
    const char* mapped;
  };
  // Type names match in any letter case, and so does "max"; -1 means the same. Without a length,
  // varchar falls back to 255, char to 1 and decimal to 18,2. A length on an integer is dropped,
  // so int with 11 is plain INT. Names outside the map come back as they were written, so " int"
  // with its leading space is not recognised as int.
  const Case cases[] = {
      {"varchar", "max", "NVARCHAR(MAX)"},
      {"varchar", "MaX", "NVARCHAR(MAX)"},
      {"varchar", "-1", "NVARCHAR(MAX)"},
      {"varchar", {}, "NVARCHAR(255)"},
      {"nvarchar", "50", "NVARCHAR(50)"},
      {"text", {}, "NVARCHAR(255)"},
      {"String", "10", "NVARCHAR(10)"},
      {"char", {}, "NCHAR(1)"},
      {"nchar", "4", "NCHAR(4)"},
      {"Integer", {}, "INT"},
      {"int", "11", "INT"},
      {"bigint", {}, "BIGINT"},
      {"smallint", {}, "SMALLINT"},
      {"tinyint", {}, "TINYINT"},
      {"bool", {}, "BIT"},
      {"boolean", {}, "BIT"},
      {"bit", {}, "BIT"},
      {"double", {}, "FLOAT"},
      {"real", {}, "FLOAT"},
      {"decimal", {}, "DECIMAL(18,2)"},
      {"numeric", "10,4", "DECIMAL(10,4)"},
      {"money", {}, "MONEY"},
      {"date", {}, "DATE"},
      {"time", {}, "TIME"},
      {"timestamp", {}, "DATETIME2"},
      {"datetime", {}, "DATETIME2"},
      {"smalldatetime", {}, "SMALLDATETIME"},
      {"uniqueidentifier", {}, "UNIQUEIDENTIFIER"},
      {"xml", {}, "XML"},
      {"varbinary", "16", "VARBINARY(MAX)"},
      {"blob", {}, "VARBINARY(MAX)"},
      {"datetimeoffset", "7", "datetimeoffset"},
      {" int", {}, " int"},  // nothing is trimmed
      {"geography", {}, "geography"},
  };
  for (const auto& c : cases) EXPECT_EQ(map_type_to_sqlserver(c.type, c.length), c.mapped) << c.type;
}

TEST(SqlServerRowEdits, TableOfCases) {
  struct Case {
    std::string statement;
    const char* expected;
  };
  // Both maps are filled out of order on purpose: b comes before a here, yet the expected text
  // lists [a] before [b] and [id] before [region]. The statements follow key order, so the same
  // values give the same text.
  ValueMap row{{"b", 2}, {"a", "x"}};
  ValueMap keys{{"region", "EU"}, {"id", 7}};
  // A schema left out becomes dbo, and a catalog left out gives a two-part name. A closing bracket
  // inside an identifier is doubled, so we]ird is written [we]]ird]; left single, it would end the
  // name early.
  const Case cases[] = {
      {build_insert_statement("t", row, {}, {}), "INSERT INTO [dbo].[t] ([a], [b]) VALUES (N'x', 2)"},
      {build_insert_statement("t", row, "c", {}), "INSERT INTO [c].[dbo].[t] ([a], [b]) VALUES (N'x', 2)"},
      {build_insert_statement("t", {{"n", nullptr}}, "", "s"), "INSERT INTO [].[s].[t] ([n]) VALUES (NULL)"},
      {build_insert_statement("we]ird", {{"c]1", true}}, {}, "s]"),
       "INSERT INTO [s]]].[we]]ird] ([c]]1]) VALUES (1)"},
      {build_update_statement("t", keys, "name", "O'Brien", {}, {}),
       "UPDATE [dbo].[t] SET [name] = N'O''Brien' WHERE [id] = 7 AND [region] = N'EU'"},
      {build_update_statement("t", {{"id", nullptr}}, "v", false, "c", "s"),
       "UPDATE [c].[s].[t] SET [v] = 0 WHERE [id] = NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.statement, c.expected);
}

TEST(SqlServerCreateTable, TableOfCases) {
  struct Case {
    TableDefinition definition;
    const char* sql;
  };
  // The flags after the length are nullable, key and identity, followed by the default. So false,
  // true, true on id gives INT IDENTITY(1,1) NOT NULL and a place in the key. Key columns are
  // gathered into one closing PRIMARY KEY line in column order; without any, that line and the
  // comma before it are absent. Default text is copied unchanged, brackets included.
  const Case cases[] = {
      {table("t", {col("id", "int", {}, false, true, true), col("name", "varchar", "max")}),
       "CREATE TABLE [dbo].[t] (\n    [id] INT IDENTITY(1,1) NOT NULL,\n    [name] NVARCHAR(MAX) NULL,\n"
       "    PRIMARY KEY ([id])\n)"},
      {table("o]d", {col("a", "decimal", "10,4", false, true), col("b", "int", {}, true, true),
                     col("c", "datetime", {}, true, false, false, "(getdate())")},
             "sales"),
       "CREATE TABLE [sales].[o]]d] (\n    [a] DECIMAL(10,4) NOT NULL,\n    [b] INT NULL,\n"
       "    [c] DATETIME2 NULL DEFAULT (getdate()),\n    PRIMARY KEY ([a], [b])\n)"},
      {table("e", {col("x", "geography")}), "CREATE TABLE [dbo].[e] (\n    [x] geography NULL\n)"},
  };
  for (const auto& c : cases) EXPECT_EQ(get_create_table_sql(c.definition), c.sql);
}

TEST(SqlServerAlterTable, TableOfCases) {
  // A table definition carries no constraint name, so the statement looks it up on the server.
  // ALTER TABLE takes no variable as a name, hence the EXEC of assembled text, in which REPLACE
  // doubles any closing bracket of the name found. The IF makes it do nothing when the table has
  // no key.
  const std::string pk_drop =
      "DECLARE @pk_t NVARCHAR(256); SELECT TOP 1 @pk_t = name FROM sys.key_constraints WHERE type = 'PK' AND "
      "parent_object_id = OBJECT_ID(N'[dbo].[t]'); IF @pk_t IS NOT NULL EXEC(N'ALTER TABLE [dbo].[t] DROP "
      "CONSTRAINT [' + REPLACE(@pk_t, N']', N']]') + N']')";
  // Works as the key drop does, but joins sys.columns to find the default of one column. The
  // variable is named after the column, since a batch may not declare the same variable twice.
  const std::string df_drop_c =
      "DECLARE @df_c NVARCHAR(256); SELECT TOP 1 @df_c = dc.name FROM sys.default_constraints dc JOIN sys.columns "
      "col ON dc.parent_object_id = col.object_id AND dc.parent_column_id = col.column_id WHERE "
      "dc.parent_object_id = OBJECT_ID(N'[dbo].[t]') AND col.name = N'c'; IF @df_c IS NOT NULL EXEC(N'ALTER TABLE "
      "[dbo].[t] DROP CONSTRAINT [' + REPLACE(@df_c, N']', N']]') + N']')";
  struct Case {
    const char* what;
    TableDefinition old_def;
    TableDefinition new_def;
    std::vector<std::string> statements;
  };
  auto id = col("id", "int", {}, false, true, true);
  // The order within a case matters. A default is dropped before its column, because SQL Server
  // refuses to drop a column that a constraint still uses, and a changed default is dropped before
  // the new one is added. A key change drops the whole key and adds it again with every key
  // column. A rename comes first and later statements use the new name. The new name given to
  // sp_rename is plain, N'b]', because brackets there would become part of the name.
  const Case cases[] = {
      {"identical", table("t", {id, col("c", "varchar", "50")}), table("t", {id, col("c", "varchar", "50")}), {}},
      {"longer varchar", table("t", {col("c", "varchar", "50")}), table("t", {col("c", "varchar", "100")}),
       {"ALTER TABLE [dbo].[t] ALTER COLUMN [c] NVARCHAR(100) NULL"}},
      {"same decimal precision", table("t", {col("d", "decimal", "10,4")}), table("t", {col("d", "decimal", "10,4")}),
       {}},
      {"nullability", table("t", {col("c", "int")}), table("t", {col("c", "int", {}, false)}),
       {"ALTER TABLE [dbo].[t] ALTER COLUMN [c] INT NOT NULL"}},
      {"add with default, drop", table("t", {id, col("old", "int")}),
       table("t", {id, col("n", "int", {}, false, false, true, "((0))")}),
       {"ALTER TABLE [dbo].[t] DROP COLUMN [old]", "ALTER TABLE [dbo].[t] ADD [n] INT NOT NULL DEFAULT ((0))"}},
      {"default only: set", table("t", {col("c", "int")}), table("t", {col("c", "int", {}, true, false, false, "((1))")}),
       {"ALTER TABLE [dbo].[t] ADD DEFAULT ((1)) FOR [c]"}},
      {"default only: changed", table("t", {col("c", "int", {}, true, false, false, "((1))")}),
       table("t", {col("c", "int", {}, true, false, false, "((2))")}),
       {df_drop_c, "ALTER TABLE [dbo].[t] ADD DEFAULT ((2)) FOR [c]"}},
      {"default only: removed", table("t", {col("c", "int", {}, true, false, false, "((1))")}),
       table("t", {col("c", "int")}), {df_drop_c}},
      {"dropped column with default", table("t", {id, col("c", "int", {}, true, false, false, "((1))")}),
       table("t", {id}), {df_drop_c, "ALTER TABLE [dbo].[t] DROP COLUMN [c]"}},
      {"second key column", table("t", {id, col("k", "int", {}, false)}),
       table("t", {id, col("k", "int", {}, false, true)}),
       {pk_drop, "ALTER TABLE [dbo].[t] ADD PRIMARY KEY ([id], [k])"}},
      {"key removed", table("t", {id}), table("t", {col("id", "int", {}, false, false, true)}), {pk_drop}},
      {"key added", table("t", {col("id", "int", {}, false)}), table("t", {col("id", "int", {}, false, true)}),
       {"ALTER TABLE [dbo].[t] ADD PRIMARY KEY ([id])"}},
      {"identity only", table("t", {col("c", "int")}), table("t", {col("c", "int", {}, true, false, true)}), {}},
      {"table rename", table("old'n", {id}), table("t", {id}),
       {"EXEC sp_rename N'[dbo].[old''n]', N't'"}},
      {"renamed table in a schema with a new column", table("a", {id}, "s"), table("b]", {id, col("x", "bit")}, "s"),
       {"EXEC sp_rename N'[s].[a]', N'b]'", "ALTER TABLE [s].[b]]] ADD [x] BIT NULL"}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_alter_statements(c.old_def, c.new_def), c.statements) << c.what;
}

TEST(SqlServerAlterTable, KeyDropVariableAndDynamicNameAreEscaped) {
  // The definitions differ only in the key flag, so the key drop is the one statement expected.
  // The table name goes through two kinds of escaping: the quote, space and hyphen turn into
  // underscores in the variable name, it_s_a_b, while inside the string literals the quote is
  // doubled.
  auto stmts = build_alter_statements(table("it's a-b", {col("id", "int", {}, false, true)}, "s"),
                                      table("it's a-b", {col("id", "int", {}, false)}, "s"));
  ASSERT_EQ(stmts.size(), 1u);
  EXPECT_NE(stmts[0].find("DECLARE @pk_it_s_a_b NVARCHAR(256);"), std::string::npos) << stmts[0];
  EXPECT_NE(stmts[0].find("OBJECT_ID(N'[s].[it''s a-b]')"), std::string::npos) << stmts[0];
  EXPECT_NE(stmts[0].find("EXEC(N'ALTER TABLE [s].[it''s a-b] DROP CONSTRAINT ['"), std::string::npos) << stmts[0];
}

TEST(SqlServerGenerateSql, TableOfCases) {
  auto def = table("t", {col("c", "varchar", "50")});
  // Column c changes both its length and its nullability, yet one ALTER COLUMN is expected, as
  // that statement sets the two together.
  auto wider = table("t", {col("c", "varchar", "100", false), col("d", "int")});
  struct Case {
    std::optional<TableDefinition> old_def;
    TableDefinition new_def;
    const char* text;
  };
  // Equal definitions give empty text and a missing old definition gives a CREATE. Otherwise the
  // ALTER statements are joined by a semicolon and a line break, with no separator after the last.
  const Case cases[] = {
      {def, def, ""},
      {std::nullopt, def, "CREATE TABLE [dbo].[t] (\n    [c] NVARCHAR(50) NULL\n)"},
      {def, wider,
       "ALTER TABLE [dbo].[t] ALTER COLUMN [c] NVARCHAR(100) NOT NULL;\nALTER TABLE [dbo].[t] ADD [d] INT NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(generate_table_sql_text(c.old_def, c.new_def), c.text);
}

TEST(SqlServerViewsAndRoutines, TableOfCases) {
  struct Case {
    const char* definition;
    const char* kind;
    OptText schema;
    const char* name;
    const char* sent;
  };
  // Text that starts with its own CREATE keeps its wording after that word, in the letter case it
  // had, and the schema and name passed in are not used. Other text becomes the body under a built
  // header, with the kind in upper case. Surrounding white space is trimmed first, including the
  // wide space U+3000.
  const Case cases[] = {
      {"\n\n  Create View v as select 1\n", "VIEW", {}, "v", "CREATE OR ALTER View v as select 1"},
      {"create or alter view v as select 1", "VIEW", {}, "v", "create or alter view v as select 1"},
      {"select 1", "function", {}, "name", "CREATE OR ALTER FUNCTION [dbo].[name] AS\nselect 1"},
      {"\u3000select 2", "VIEW", "s]", "v", "CREATE OR ALTER VIEW [s]]].[v] AS\nselect 2"},
      {"CREATEX y", "PROCEDURE", {}, "p", "CREATE OR ALTERX y"},
      {"CREATE PROCEDURE p AS SELECT 1", "procedure", {}, "p", "CREATE OR ALTER PROCEDURE p AS SELECT 1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_create_or_alter(c.definition, c.kind, c.schema, c.name), c.sent) << c.definition;
  // The object name sits inside a string literal here, so its quote is doubled and its parts are
  // not bracketed.
  EXPECT_EQ(object_definition_query("dbo", "Sales'View"),
            "SELECT OBJECT_DEFINITION(OBJECT_ID('dbo.Sales''View')) as Definition");
}
