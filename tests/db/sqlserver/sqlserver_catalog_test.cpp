// SQL Server catalog listings and table definitions against the TDS test server.
#include <gtest/gtest.h>

#include "models/record_io.hpp"
#include "support/tds_script.hpp"

using namespace kavrin;
using namespace kavrin::sqlserver;
using namespace kavrin::testing;

namespace {

// Both list statements are rule texts and are compared whole with the batches sent, so a change in
// the backend's SQL, down to the spacing, has to be made here too.
constexpr const char* kTableList =
    "SELECT TABLE_NAME as Name, TABLE_SCHEMA as [Schema], TABLE_TYPE as Type FROM INFORMATION_SCHEMA.TABLES "
    "ORDER BY TABLE_NAME";
constexpr const char* kRoutineList =
    "SELECT ROUTINE_NAME as Name, ROUTINE_TYPE as Type, DATA_TYPE as [Return Type], ROUTINE_SCHEMA as [Schema], "
    "CREATED as Created, LAST_ALTERED as Modified FROM INFORMATION_SCHEMA.ROUTINES ORDER BY ROUTINE_NAME";

Json nvarchar(const char* name) { return tds_column(name, "nvarchar", {{"size", 256}}); }

// Gives text columns only; a caller appends typed ones afterwards, which puts their values at the
// end of each row.
Json names_of(std::initializer_list<const char*> names) {
  Json out = Json::array();
  for (const char* n : names) out.push_back(nvarchar(n));
  return out;
}

// Goes through the record's Codec, so the comparison covers the JSON field names, such as dataType
// for a column's type, along with the values, and a null field has to be present.
template <class R>
Json record_json(const R& record) {
  JsonWriter w;
  Codec<R>::write(w, record);
  return Json::parse(std::move(w).str());
}

Json rows_json(const QueryResult& r) {
  Json out = Json::array();
  for (size_t i = 0; i < r.rows.size(); ++i) out.push_back(r.rows.row_json(i, r.columns));
  return out;
}

}  // namespace

TEST(SqlServerCatalog, TableAndRoutineListsRunInTheConfiguredDatabase) {
  Json routine_columns = names_of({"Name", "Type", "Return Type", "Schema"});
  // Created and Modified are sent as real datetimes, so their text in the expected rows is made on
  // the client side: .250 stays, while a time without a fraction ends at the seconds.
  routine_columns.push_back(tds_column("Created", "datetimen", {{"size", 8}}));
  routine_columns.push_back(tds_column("Modified", "datetimen", {{"size", 8}}));
  TdsTestServer server(tds_script(Json::array({
      tds_rule(kTableList, Json::array({tds_rows(names_of({"Name", "Schema", "Type"}),
                                                 Json::parse(R"([["orders","dbo","BASE TABLE"],
                                                                 ["recent","sales","VIEW"]])"))})),
      tds_rule(kRoutineList,
               Json::array({tds_rows(routine_columns,
                                     Json::parse(R"([["f","FUNCTION","int","dbo","2024-05-01 13:45:07.250",
                                                      "2024-05-02 08:00:00"],
                                                     ["p","PROCEDURE",null,"dbo","2024-05-01 00:00:00",
                                                      "2024-05-01 00:00:00"]])"))})),
  })));
  ASSERT_EQ(server.start_error(), "");
  auto db = tds_open(server, "shop");
  ASSERT_TRUE(db);

  // Neither argument reaches the server: the batches checked at the end hold nothing but switches
  // to shop and the two list statements.
  auto tables = db->get_table_list("ignored", "ignored", {});
  ASSERT_TRUE(tables.ok()) << tables.error();
  EXPECT_EQ(tables->columns, (std::vector<std::string>{"Name", "Schema", "Type"}));
  EXPECT_EQ(rows_json(*tables), Json::parse(R"([{"Name":"orders","Schema":"dbo","Type":"BASE TABLE"},
                                                {"Name":"recent","Schema":"sales","Type":"VIEW"}])"));

  auto routines = db->get_routine_list({}, {}, {});
  ASSERT_TRUE(routines.ok()) << routines.error();
  EXPECT_EQ(routines->columns,
            (std::vector<std::string>{"Name", "Type", "Return Type", "Schema", "Created", "Modified"}));
  EXPECT_EQ(rows_json(*routines), Json::parse(R"([
      {"Name":"f","Type":"FUNCTION","Return Type":"int","Schema":"dbo","Created":"2024-05-01 13:45:07.250",
       "Modified":"2024-05-02 08:00:00"},
      {"Name":"p","Type":"PROCEDURE","Return Type":null,"Schema":"dbo","Created":"2024-05-01 00:00:00",
       "Modified":"2024-05-01 00:00:00"}])"));

  // Each listing sends its own USE, even though the first one has already put the connection in
  // shop; the second switch is part of the expected order.
  EXPECT_EQ(tds_batches(server), (std::vector<std::string>{"USE [shop];", kTableList, "USE [shop];", kRoutineList}));
}

TEST(SqlServerCatalog, ObjectsGroupColumnsBySchemaAndTable) {
  // Two tables are called orders, in dbo and in sales, so the column rows can only be matched by
  // schema and name together. The table named empty has no column rows at all.
  TdsTestServer server(tds_script(Json::array({
      tds_prefix_rule("SELECT TABLE_CATALOG as catalog",
                      Json::array({tds_rows(names_of({"catalog", "schema", "name", "object_type", "description"}),
                                            Json::parse(R"([["shop","dbo","orders","table","Customer orders"],
                                                            ["shop","sales","orders","table",null],
                                                            ["shop","dbo","recent","view",null],
                                                            ["shop","dbo","empty","table",null]])"))})),
      tds_prefix_rule("SELECT ROUTINE_CATALOG as catalog",
                      Json::array({tds_rows(names_of({"catalog", "schema", "name", "object_type", "description"}),
                                            Json::parse(R"([["shop","dbo","total","function","Sums"],
                                                            ["shop","dbo","refresh","procedure",null]])"))})),
      tds_prefix_rule("SELECT TABLE_SCHEMA as table_schema",
                      Json::array({tds_rows(names_of({"table_schema", "table_name", "column_name", "data_type"}),
                                            Json::parse(R"([["dbo","orders","id","int"],
                                                            ["dbo","orders","price","decimal"],
                                                            ["dbo","recent","id","int"],
                                                            ["sales","orders","region","nvarchar"]])"))})),
  })));
  ASSERT_EQ(server.start_error(), "");
  auto db = tds_open(server);
  ASSERT_TRUE(db);
  auto objects = db->get_objects({});
  ASSERT_TRUE(objects.ok()) << objects.error();
  Json got = Json::array();
  for (const auto& o : *objects) got.push_back(record_json(o));
  // Objects keep the order of the replies, tables and views before routines. dbo.orders gets id
  // and price and sales.orders just region; matched by name alone, each would get all three. An
  // object without column rows, such as empty or a routine, has null for its columns and not an
  // empty list.
  EXPECT_EQ(got, Json::parse(R"([
    {"name":"orders","objectType":"table","schema":"dbo","catalog":"shop","description":"Customer orders",
     "parent":null,"columns":[{"name":"id","dataType":"int"},{"name":"price","dataType":"decimal"}]},
    {"name":"orders","objectType":"table","schema":"sales","catalog":"shop","description":null,"parent":null,
     "columns":[{"name":"region","dataType":"nvarchar"}]},
    {"name":"recent","objectType":"view","schema":"dbo","catalog":"shop","description":null,"parent":null,
     "columns":[{"name":"id","dataType":"int"}]},
    {"name":"empty","objectType":"table","schema":"dbo","catalog":"shop","description":null,"parent":null,
     "columns":null},
    {"name":"total","objectType":"function","schema":"dbo","catalog":"shop","description":"Sums","parent":null,
     "columns":null},
    {"name":"refresh","objectType":"procedure","schema":"dbo","catalog":"shop","description":null,"parent":null,
     "columns":null}])"))
      << got.dump(1);
  // The three statements, in order, with the description read from MS_Description.
  auto sent = tds_batches(server);
  // Checked with ASSERT, since the lines below index into the list.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].find("name = 'MS_Description'"), std::string::npos);
  // rfind from position 0 can match only at the start, so this tests for a prefix, while the
  // description filter in the first statement may stand anywhere.
  EXPECT_EQ(sent[1].rfind("SELECT ROUTINE_CATALOG", 0), 0u);
  EXPECT_EQ(sent[2].rfind("SELECT TABLE_SCHEMA as table_schema", 0), 0u);
}

TEST(SqlServerCatalog, ObjectsFailWithTheFirstFailingStatement) {
  TdsTestServer server(tds_script(Json::array({
      tds_prefix_rule("SELECT TABLE_CATALOG as catalog",
                      Json::array({tds_error("The SELECT permission was denied on the object 'TABLES'.", 229)})),
  })));
  ASSERT_EQ(server.start_error(), "");
  auto db = tds_open(server);
  ASSERT_TRUE(db);
  auto objects = db->get_objects({});
  ASSERT_FALSE(objects.ok());
  EXPECT_EQ(objects.error(), "The SELECT permission was denied on the object 'TABLES'.");
  // One batch only: after the first failure the routine and column statements aren't sent.
  EXPECT_EQ(tds_batches(server).size(), 1u);
}

TEST(SqlServerCatalog, TableDefinitionReadsLengthsPrecisionAndScaleAsNumbers) {
  Json columns = names_of({"column_name", "data_type"});
  columns.push_back(tds_column("is_nullable", "bitn"));
  columns.push_back(tds_column("is_identity", "bitn"));
  // char_length is a 2 byte integer because it has to carry -1, which the 1 byte form, an unsigned
  // tinyint, can't.
  columns.push_back(tds_column("char_length", "intn", {{"size", 2}}));
  columns.push_back(tds_column("precision", "intn", {{"size", 1}}));  // tinyint, as sys.columns has it
  columns.push_back(tds_column("scale", "intn", {{"size", 1}}));
  columns.push_back(nvarchar("default_value"));
  // The three numbers in each row are length, precision and scale. The literal needs the delimiter
  // j, because the )" at the end of a value such as "(N'none')" would close a plain raw string.
  Json rows = Json::parse(R"j([
      ["id","int",false,true,4,10,0,null],
      ["name","nvarchar",true,false,50,0,0,"(N'none')"],
      ["notes","varchar",true,false,-1,0,0,null],
      ["price","decimal",false,false,9,10,4,"((0))"],
      ["qty","numeric",true,false,5,8,0,null],
      ["code","binary",true,false,16,0,0,null]])j");
  // Prefix rules ignore the names in the rest of the statement, so the second definition below
  // gets the same columns and key from them.
  TdsTestServer server(tds_script(Json::array({
      tds_prefix_rule("SELECT c.name AS column_name", Json::array({tds_rows(columns, rows)})),
      tds_prefix_rule("SELECT c.name FROM sys.key_constraints",
                      Json::array({tds_rows(names_of({"name"}), Json::parse(R"([["id"]])"))})),
  })));
  ASSERT_EQ(server.start_error(), "");
  auto db = tds_open(server, "shop");
  ASSERT_TRUE(db);

  auto def = db->get_table_definition("orders", {}, {}, {});
  ASSERT_TRUE(def.ok()) << def.error();
  // Which number becomes the length depends on the type: nvarchar 50 gives 50, -1 gives MAX,
  // decimal 10 and 4 give 10,4, numeric 8 with scale 0 gives 8 alone, and int gives null although
  // its row has 4 and 10. isPrimaryKey comes from the second statement, which names id. Without a
  // schema dbo is filled in, but catalog stays null even though the connection is set to shop.
  EXPECT_EQ(record_json(*def), Json::parse(R"j({"name":"orders","columns":[
      {"name":"id","dataType":"int","isNullable":false,"isPrimaryKey":true,"isAutoIncrement":true,
       "defaultValue":null,"comment":null,"length":null,"collation":null},
      {"name":"name","dataType":"nvarchar","isNullable":true,"isPrimaryKey":false,"isAutoIncrement":false,
       "defaultValue":"(N'none')","comment":null,"length":"50","collation":null},
      {"name":"notes","dataType":"varchar","isNullable":true,"isPrimaryKey":false,"isAutoIncrement":false,
       "defaultValue":null,"comment":null,"length":"MAX","collation":null},
      {"name":"price","dataType":"decimal","isNullable":false,"isPrimaryKey":false,"isAutoIncrement":false,
       "defaultValue":"((0))","comment":null,"length":"10,4","collation":null},
      {"name":"qty","dataType":"numeric","isNullable":true,"isPrimaryKey":false,"isAutoIncrement":false,
       "defaultValue":null,"comment":null,"length":"8","collation":null},
      {"name":"code","dataType":"binary","isNullable":true,"isPrimaryKey":false,"isAutoIncrement":false,
       "defaultValue":null,"comment":null,"length":"16","collation":null}],
      "catalog":null,"schema":"dbo","comment":null,"collation":null})j"))
      << record_json(*def).dump(1);

  // The names go into the statements bracketed and quoted; a catalog is
  // switched to first.
  auto other = db->get_table_definition("O'B]x", "we]ird", "sales", {});
  ASSERT_TRUE(other.ok()) << other.error();
  // The record gets the names back as the caller gave them; the escaping is done for the SQL text
  // alone.
  EXPECT_EQ(other->schema, "sales");
  EXPECT_EQ(other->catalog, "we]ird");
  auto sent = tds_batches(server);
  // Four batches for each definition: the first call fills 0 to 3 and the second 4 to 7, with a
  // switch first, the columns statement next and the key statement last.
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[0], "USE [shop];");
  EXPECT_NE(sent[1].find("WHERE c.object_id = OBJECT_ID('[dbo].[orders]') ORDER BY c.column_id"), std::string::npos);
  EXPECT_EQ(sent[4], "USE [we]]ird];");
  // The name is escaped on two levels: ] is doubled for the brackets, so O'B]x becomes [O'B]]x],
  // and ' is doubled for the string literal around it, giving [O''B]]x].
  EXPECT_NE(sent[5].find("OBJECT_ID('[sales].[O''B]]x]')"), std::string::npos) << sent[5];
  EXPECT_NE(sent[7].find("WHERE k.type = 'PK' AND k.parent_object_id = OBJECT_ID('[sales].[O''B]]x]')"),
            std::string::npos);
}
