// The strict reader: object and array input, kinds, ranges, missing and
// duplicate fields, positions in JSON text.
#include <gtest/gtest.h>

#include "models/design_records.hpp"
#include "models/records.hpp"
#include "models/workspace_records.hpp"

using namespace kavrin;

namespace {

// Reads text expected to fail and hands back the error. It uses EXPECT rather than ASSERT because
// a gtest ASSERT returns nothing and so can't stand in a function that returns a string. An
// unexpected success is recorded as a failure and gives "", so error() is never asked of a good
// result.
template <class T>
std::string text_error(std::string_view text) {
  auto r = from_json_text<T>(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error();
}

// Takes the other way in: the text is parsed to a Json value first, then read as a record. The
// input must therefore be valid JSON, and the errors carry no line and column, which lets some
// tests below compare the whole text with EXPECT_EQ.
template <class T>
std::string value_error(std::string_view text) {
  auto j = Json::parse(text);
  auto r = from_json_value<T>(j);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error();
}

// Holds just the six fields a connection can't do without; the six optional ones are left out.
// Adding a required field to the record means adding it here too.
constexpr std::string_view kConn =
    R"({"id":"c1","name":"Local","dbType":"postgreSQL","host":"h","port":5432,"user":"u"})";

}  // namespace

TEST(RecordReader, ReadsObjectAndArrayFormsAlike) {
  auto a = from_json_text<ConnectionConfig>(kConn);
  ASSERT_TRUE(a.ok()) << a.error();
  // The array form goes by position and needs all 12 elements, so the six fields that kConn leaves
  // out stand here as null after "u".
  auto b = from_json_text<ConnectionConfig>(
      R"(["c1","Local","postgreSQL","h",5432,"u",null,null,null,null,null,null])");
  ASSERT_TRUE(b.ok()) << b.error();
  // Comparing the written JSON covers the fields that are written in one check, and shows that a
  // missing key and a null element read the same.
  EXPECT_EQ(to_json_compact(*a), to_json_compact(*b));
  EXPECT_EQ(a->db_type, DbType::PostgreSQL);
  EXPECT_EQ(a->port, 5432);
  EXPECT_FALSE(a->password.has_value());
}

// One refused input. The name becomes part of the gtest name, so it must be unique and made of
// letters, digits and underscores; json must parse, since it goes through value_error.
struct ErrorCase {
  const char* name;
  const char* json;
  const char* expected;  // substring of the error text
};

class ConnectionConfigErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ConnectionConfigErrors, GiveTheReadersText) {
  const auto& c = GetParam();
  // The second call only runs when the check fails, to show the whole error beside the expected
  // part.
  EXPECT_NE(value_error<ConnectionConfig>(c.json).find(c.expected), std::string::npos)
      << value_error<ConnectionConfig>(c.json);
}

// The port cases surround the u16 range: 65536 and -1 are integers out of range (invalid value),
// while "5432" and 5.0 are the wrong kind (invalid type), even though 5.0 is a whole number. The
// array cases sit one element either side of the 12 wanted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionConfigErrors,
    ::testing::Values(
        ErrorCase{"missing_user", R"({"id":"c","name":"n","dbType":"mySQL","host":"h","port":1})",
                  "missing field `user`"},
        ErrorCase{"user_null", R"({"id":"c","name":"n","dbType":"mySQL","host":"h","port":1,"user":null})",
                  "invalid type: null, expected a string"},
        ErrorCase{"first_missing_in_field_order", R"({"id":"c","dbType":"mySQL","port":1,"user":"u"})",
                  "missing field `name`"},
        // Values are checked as they are met, missing keys only at the end.
        ErrorCase{"port_string_before_missing_id", R"({"port":"5432","name":"n","dbType":"mySQL","host":"h"})",
                  "invalid type: string \"5432\", expected u16"},
        ErrorCase{"port_too_big", R"({"id":"c","name":"n","dbType":"mySQL","host":"h","port":65536,"user":"u"})",
                  "invalid value: integer `65536`, expected u16"},
        ErrorCase{"port_negative", R"({"id":"c","name":"n","dbType":"mySQL","host":"h","port":-1,"user":"u"})",
                  "invalid value: integer `-1`, expected u16"},
        ErrorCase{"port_fraction", R"({"id":"c","name":"n","dbType":"mySQL","host":"h","port":5.0,"user":"u"})",
                  "invalid type: floating point `5.0`, expected u16"},
        ErrorCase{"display_name_as_kind",
                  R"({"id":"c","name":"n","dbType":"MySQL","host":"h","port":1,"user":"u"})",
                  "unknown variant `MySQL`, expected one of `mySQL`, `postgreSQL`, `sqlServer`, `sqlite`, "
                  "`oracle`, `mongoDB`"},
        ErrorCase{"kind_object_with_value",
                  R"({"id":"c","name":"n","dbType":{"mySQL":1},"host":"h","port":1,"user":"u"})",
                  "invalid type: integer `1`"},
        ErrorCase{"short_array", R"(["c","n","mySQL","h",1,"u",null,null,null,null,null])",
                  "invalid length 11, expected struct ConnectionConfig with 12 elements"},
        ErrorCase{"long_array", R"(["c","n","mySQL","h",1,"u",null,null,null,null,null,null,null])",
                  "invalid length 13"},
        ErrorCase{"not_a_record", R"("c1")", "invalid type: string \"c1\", expected struct ConnectionConfig"},
        ErrorCase{"null_record", "null", "invalid type: null, expected struct ConnectionConfig"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordReader, KindAcceptsTheTaggedUnitForm) {
  // The object form of a kind is accepted only with null inside; the case kind_object_with_value
  // above refuses {"mySQL":1}. The same input holds two edges that must read: 65535, the largest
  // port, and an empty user, which is present and so not missing.
  auto r = from_json_value<ConnectionConfig>(
      Json::parse(R"({"id":"c","name":"n","dbType":{"mySQL":null},"host":"h","port":65535,"user":""})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->db_type, DbType::MySQL);
  EXPECT_EQ(r->port, 65535);
}

TEST(RecordReader, TextErrorsCarryLineAndColumn) {
  std::string e = text_error<ConnectionConfig>("{\n  \"id\": \"c\",\n  \"port\": \"x\"\n}");
  EXPECT_NE(e.find("invalid type: string \"x\", expected u16 at line 3 column"), std::string::npos) << e;

  e = text_error<ConnectionConfig>("{\"id\":\"c\"}");
  EXPECT_NE(e.find("missing field `name` at line 1 column"), std::string::npos) << e;

  e = text_error<ConnectionConfig>("{\"id\": tru}");
  EXPECT_NE(e.find("at line 1 column"), std::string::npos) << e;
  EXPECT_NE(e.find("syntax error"), std::string::npos) << e;

  // A complete record followed by more text is refused; the reader must reach the end of the
  // input, not just the closing brace.
  e = text_error<ConnectionConfig>(std::string(kConn) + " x");
  EXPECT_NE(e.find("at line 1 column"), std::string::npos) << e;
}

TEST(RecordReader, DuplicateKeysAreRefusedInTextOnly) {
  // objectType and its alias object_type fill the same field, so giving both is a duplicate,
  // reported under the camelCase name. Searching with rfind from position 0 is a prefix test: the
  // message must start so, and the position may follow.
  EXPECT_EQ(text_error<DbObject>(R"({"name":"t","objectType":"table","object_type":"view"})").rfind(
                "duplicate field `objectType`", 0),
            0u);
  EXPECT_EQ(text_error<ColumnInfo>(R"({"name":"a","name":"b","dataType":"int"})").rfind("duplicate field `name`", 0),
            0u);
  // A repeated unknown key is skipped like any unknown key.
  EXPECT_TRUE(from_json_text<ColumnInfo>(R"({"x":1,"x":2,"name":"a","dataType":"int"})").ok());
  // A parsed value has one member per key: the last value counts.
  auto r = from_json_value<ColumnInfo>(Json::parse(R"({"name":"a","name":"b","dataType":"int"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "b");
}

TEST(RecordReader, AliasesReadAndAreWrittenCamelCase) {
  // The alias is accepted at both levels, in the object and in its nested column. On writing, the
  // absent optional fields of the object appear as null, while the column keeps only its two keys.
  auto o = from_json_text<DbObject>(R"({"name":"t","object_type":"view","columns":[{"name":"a","data_type":"int"}]})");
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(to_json_compact(*o),
            R"({"name":"t","objectType":"view","schema":null,"catalog":null,"description":null,"parent":null,)"
            R"("columns":[{"name":"a","dataType":"int"}]})");
}

TEST(RecordReader, UnknownKeysOfAnyShapeAreSkipped) {
  // The unknown keys hold a nested object and an empty array, so skipping must pass over whole
  // values. The length is text, "11", not a number; the next test shows an integer length refused.
  auto c = from_json_value<TableColumn>(Json::parse(
      R"({"_id":{"deep":[1,2,{"x":null}]},"name":"id","dataType":"int","isNullable":false,"isPrimaryKey":true,)"
      R"("isAutoIncrement":true,"length":"11","extra":[]})"));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->length, "11");
  EXPECT_EQ(to_json_compact(*c).find("_id"), std::string::npos);
}

TEST(RecordReader, DesignRecordsFollowTheSameRules) {
  struct Case {
    std::string_view json;
    std::string_view expected;  // "" = reads
  };
  // The last two cases differ only in length: the array form needs all nine elements, though the
  // five given would be enough as an object.
  const Case cases[] = {
      {R"({"name":"t","columns":[]})", ""},
      {R"({"name":"t","columns":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"t","columns":[{"name":"a","dataType":"varchar","isNullable":true,"isPrimaryKey":false,)"
       R"("isAutoIncrement":false,"length":255}]})",
       "invalid type: integer `255`, expected a string"},
      {R"({"name":"t","columns":[["a","int",true,false,false,"0",null,null,null]]})", ""},
      {R"({"name":"t","columns":[["a","int",true,false,false]]})",
       "invalid length 5, expected struct TableColumn with 9 elements"},
  };
  for (const auto& c : cases) {
    auto r = from_json_value<TableDefinition>(Json::parse(c.json));
    if (c.expected.empty()) {
      EXPECT_TRUE(r.ok()) << c.json << ": " << r.error();
    } else {
      // ASSERT ends the test here, since the next line asks for an error that a good result
      // doesn't have.
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
    }
  }
}

TEST(RecordReader, ALoadedColumnNameTravelsOnlyWhenGiven) {
  auto renamed = from_json_value<TableColumn>(Json::parse(
      R"({"name":"label","dataType":"TEXT","isNullable":true,"isPrimaryKey":false,"isAutoIncrement":false,)"
      R"("originalName":"name","_isDirty":true})"));
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  EXPECT_EQ(renamed->original_name, "name");
  EXPECT_NE(to_json_compact(*renamed).find(R"("originalName":"name")"), std::string::npos);
  // Unlike the other optional fields, which are written as null when unset, originalName
  // disappears altogether. It is also no part of the nine-element array form.
  renamed->original_name.reset();
  // Answers to the pages keep their nine keys.
  EXPECT_EQ(to_json_compact(*renamed),
            R"({"name":"label","dataType":"TEXT","isNullable":true,"isPrimaryKey":false,"isAutoIncrement":false,)"
            R"("defaultValue":null,"comment":null,"length":null,"collation":null})");
}

TEST(RecordReader, TransferRecords) {
  auto e = from_json_value<ExportConfig>(
      Json::parse(R"({"connectionId":"c","sourceType":"table","outputFormat":"csv","outputPath":"/tmp/x"})"));
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_FALSE(e->columns.has_value());
  EXPECT_EQ(value_error<ExportConfig>(R"({"connectionId":"c","outputFormat":"csv"})"), "missing field `sourceType`");

  // An object left open on purpose: each use below appends the remaining keys and the closing
  // brace.
  const char* import_base = R"({"connectionId":"c","filePath":"f","targetTable":"t","columnTypes":{},)";
  EXPECT_TRUE(from_json_value<ImportConfig>(
                  Json::parse(std::string(import_base) + R"("columnMappings":{},"hasHeader":true})"))
                  .ok());
  EXPECT_NE(value_error<ImportConfig>(std::string(import_base) + R"("columnMappings":{"a":null},"hasHeader":true})")
                .find("invalid type: null, expected a string"),
            std::string::npos);
  // A null map is refused rather than read as an empty one, just as a null inside the map is
  // refused above.
  EXPECT_NE(value_error<ImportConfig>(std::string(import_base) + R"("columnMappings":null,"hasHeader":true})")
                .find("expected a map"),
            std::string::npos);
  EXPECT_EQ(value_error<ImportConfig>(std::string(import_base) + R"("columnMappings":{}})"),
            "missing field `hasHeader`");
  EXPECT_NE(value_error<ImportConfig>(std::string(import_base) + R"("columnMappings":{},"hasHeader":"true"})")
                .find("expected a boolean"),
            std::string::npos);

  // Nested records choose their form one by one: the first mapping is an array, the second an
  // object, within a record that is itself an array.
  auto m = from_json_value<MultiSheetImportConfig>(
      Json::parse(R"(["c","f",null,null,[["S1","t1"],{"sheetName":"S2","targetTable":"t2"}],true])"));
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_EQ(m->sheet_mappings.size(), 2u);
  EXPECT_EQ(m->sheet_mappings[1].target_table, "t2");
  EXPECT_NE(value_error<MultiSheetImportConfig>(R"(["c","f",null,null,[],true,1])").find("invalid length 7"),
            std::string::npos);
  EXPECT_NE(value_error<MultiSheetImportConfig>(R"(["c","f",null,null,[]])")
                .find("struct MultiSheetImportConfig with 6 elements"),
            std::string::npos);
}

TEST(RecordReader, WorkspaceRecords) {
  // A printf format: %s takes raw JSON, so the same entry can carry a number, a fraction or a
  // quoted string as its duration. Any other percent sign added here would have to be doubled.
  const char* entry =
      R"({"id":"1","query":"select 1","timestamp":"2026-01-01T00:00:00.000Z","connectionId":"c",)"
      R"("durationMs":%s,"status":"success","affectedRows":0,"database":"ignored"})";
  // Must hold the whole filled entry. snprintf cuts a longer one short, and the bad durations
  // would then fail as broken JSON, proving nothing.
  char buf[512];
  std::snprintf(buf, sizeof buf, entry, "12");
  auto h = from_json_text<QueryHistoryEntry>(buf);
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(h->duration_ms.value, 12u);
  for (const char* bad : {"12.5", "-1", "\"12\""}) {
    std::snprintf(buf, sizeof buf, entry, bad);
    EXPECT_FALSE(from_json_text<QueryHistoryEntry>(buf).ok()) << bad;
  }

  // metadata and cursorPosition come back exactly, key order included.
  auto s = from_json_text<SessionState>(
      R"({"tabs":[{"id":"t","title":"T","tabType":"sql_query","connectionId":"c","metadata":{"z":1,"a":[true,{"y":null,"b":2}]},"pagination":{}}],"activeTabId":"t"})");
  ASSERT_TRUE(s.ok()) << s.error();
  // The key z stays ahead of a, so metadata isn't sorted on its way through. The unknown
  // pagination is dropped, and the absent content, filePath and cursorPosition are written as
  // null.
  EXPECT_EQ(to_json_compact(*s),
            R"({"tabs":[{"id":"t","title":"T","tabType":"sql_query","connectionId":"c","content":null,)"
            R"("filePath":null,"metadata":{"z":1,"a":[true,{"y":null,"b":2}]},"cursorPosition":null}],)"
            R"("activeTabId":"t"})");
  // The outer array is a session in array form with one element, an empty tab list, where two are
  // needed.
  EXPECT_NE(text_error<SessionState>(R"([[]])").find("struct SessionState with 2 elements"), std::string::npos);
  EXPECT_NE(text_error<TabState>("5").find("expected struct TabState"), std::string::npos);
}

TEST(RecordReader, HostileInputGivesErrorsNotCrashes) {
  // Deep enough to exhaust the stack of a reader that recursed without a limit; the depth must be
  // refused first, by the record reader and by parse_json alike.
  std::string deep(100000, '[');
  EXPECT_NE(text_error<ConnectionConfig>(deep).find("recursion limit exceeded"), std::string::npos);
  EXPECT_FALSE(parse_json(deep).ok());
  // Here the brackets are balanced and sit in metadata, which takes JSON of any shape, so nesting
  // inside a freely shaped field is put to the reader too.
  std::string deep_value = R"({"tabs":[{"id":"t","title":"T","tabType":"q","connectionId":"c","metadata":)" +
                           std::string(5000, '[') + std::string(5000, ']') + "}]}";
  EXPECT_FALSE(from_json_text<SessionState>(deep_value).ok());
  EXPECT_FALSE(from_json_text<ColumnInfo>("{\"name\":\"\xFF\",\"dataType\":\"x\"}").ok());  // invalid UTF-8
  // 1e400 is beyond the range of a double, and the integer in the next check is beyond 64 bits;
  // both must be errors, not an infinity or a wrapped number.
  EXPECT_FALSE(from_json_text<AppSettings>(R"({"schemaCacheTtl":1e400})").ok());
  EXPECT_FALSE(from_json_text<AppSettings>(R"({"schemaCacheTtl":99999999999999999999999})").ok());
  // Empty or cut-off text is an error, never a record of default settings.
  EXPECT_FALSE(from_json_text<AppSettings>("").ok());
  EXPECT_FALSE(from_json_text<AppSettings>("{").ok());
}
