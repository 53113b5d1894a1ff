/*
 * Checks the MongoDB text and filter helpers directly, and the database object through a fake
 * server. The fixture gives each test a new server and a database object connected to it. A test
 * seeds documents on the server, calls the object, and then compares the result, the documents now
 * stored, or the server's command log. An empty log is the proof that a call was refused or
 * answered without sending a command. The closing tests build their own object, to separate what
 * creation itself rejects from what first shows up in an operation.
 */
#include "db/mongo/mongo_database.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db/mongo/bson_handles.hpp"
#include "fakes/mongo_server.hpp"
#include "support/collected_pieces.hpp"
#include "models/json_text.hpp"

namespace kavrin::mongo {
namespace {

using kavrin::testing::FakeMongoServer;

// Only for text known to be valid JSON: the parse result is unwrapped without a check.
Json parsed(std::string_view text) { return parse_json(text).value(); }

// Rows are written against the result's columns but are not cut down to them. A field that only a
// later document has, such as "email" in the first fixture test, still appears in its row.
std::string rows_json(const QueryResult& result) {
  JsonWriter w;
  result.rows.write(w, result.columns);
  return std::move(w).str();
}

TEST(MongoQueryText, SplitsAtTheFirstSpaceOnly) {
  struct Case {
    std::string query, collection;
    std::optional<std::string> filter;
  };
  // Outer spaces go first, then the first space ends the name and the rest of that run is dropped:
  // "users    {}  " gives "users" and "{}". A tab or newline does not split, so "users\n{}" is one
  // long collection name with no filter.
  const std::vector<Case> cases = {
      {"users", "users", std::nullopt},
      {"  users  ", "users", std::nullopt},
      {R"(users {"age": 5})", "users", R"({"age": 5})"},
      {"users    {}  ", "users", "{}"},
      {"users\t{\"age\":5}", "users\t{\"age\":5}", std::nullopt},
      {"users\n{}", "users\n{}", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    QueryText text = split_query_text(c.query);
    EXPECT_EQ(text.collection, c.collection) << c.query;
    EXPECT_EQ(text.filter, c.filter) << c.query;
  }
}

TEST(MongoQueryText, FilterIsEmptyUnlessItIsAConvertibleObject) {
  struct Case {
    std::optional<std::string> text;
    const char* filter;
  };
  // A plain 5 becomes a 64-bit integer, hence $numberLong. Conversion is all or nothing:
  // 18446744073709551615 is above the signed 64-bit maximum, so the filter that holds it loses its
  // valid "a" member too and ends up empty.
  const Case cases[] = {
      {std::nullopt, "{ }"},
      {R"({"age": 5})", R"({ "age" : { "$numberLong" : "5" } })"},
      {"[1]", "{ }"},
      {"not json", "{ }"},
      {"42", "{ }"},
      {R"("s")", "{ }"},
      {"null", "{ }"},
      {R"({"a": 1, "b": 18446744073709551615})", "{ }"},
      {R"({"_id": {"$oid": "65f0c0ffee0000000000abcd"}})", R"({ "_id" : { "$oid" : "65f0c0ffee0000000000abcd" } })"},
  };
  for (const auto& c : cases) {
    // A new document for each case, so fields of one case cannot show up in the next.
    BsonDocument filter;
    filter_from_text(c.text, filter.get());
    // libbson allocates this string, so it has to be released with bson_free. The null second
    // argument means that the length is not wanted.
    char* text = bson_as_canonical_extended_json(filter.get(), nullptr);
    EXPECT_STREQ(text, c.filter) << c.text.value_or("<none>");
    bson_free(text);
  }
}

TEST(MongoDisplayText, InsertAndUpdate) {
  EXPECT_EQ(insert_display_text("users", ValueMap{{"name", "x"}}), R"(db.users.insertOne({"name":"x"}))");
  // The function is given the column name but not the new value, so the text can only show "..."
  // in the value's place.
  EXPECT_EQ(update_display_text("users", ValueMap{{"_id", parsed(R"({"$oid":"65f0c0ffee0000000000abcd"})")}}, "name"),
            R"(db.users.updateOne({"_id":{"$oid":"65f0c0ffee0000000000abcd"}}, {"$set": {"name":...}}))");
  EXPECT_EQ(insert_display_text("c", ValueMap{}), "db.c.insertOne({})");
}

// Members are destroyed in reverse order of declaration, so db goes before server. Keep server
// first: the database object's clients still send endSessions while they are torn down and need a
// live server for it.
class MongoDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = MongoDatabase::create(server.connection_text(), "test");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // db.
    ASSERT_TRUE(created.ok()) << created.error();
    db = std::move(created).value();
  }

  // A failed query is reported here and then continues as an empty result. Callers that index into
  // rows therefore check the row count first where a missing row would matter. Tests that expect
  // an error call execute_query directly.
  QueryResult query(std::string_view text, OptText database = std::nullopt, OptText schema = std::nullopt) {
    auto result = db->execute_query(text, std::nullopt, std::move(database), std::move(schema), {});
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? std::move(result).value() : QueryResult{};
  }

  FakeMongoServer server;
  std::shared_ptr<MongoDatabase> db;
};

TEST_F(MongoDatabaseTest, ColumnsAndTypesComeFromTheFirstDocument) {
  server.add_document("test", "people", R"({"_id": {"$oid": "65f0c0ffee0000000000aaaa"}, "name": "a"})");
  server.add_document("test", "people",
                      R"({"_id": {"$oid": "65f0c0ffee0000000000bbbb"}, "name": "b", "email": "e"})");
  QueryResult r = query("people");
  // "email" exists only in the second document, so it is no column, although the row text below
  // still carries it.
  EXPECT_EQ(r.columns, (std::vector<std::string>{"_id", "name"}));
  EXPECT_EQ(r.column_types, (std::vector<std::string>{"ObjectId", "String"}));
  EXPECT_EQ(rows_json(r),
            R"([{"_id":{"$oid":"65f0c0ffee0000000000aaaa"},"name":"a"},)"
            R"({"_id":{"$oid":"65f0c0ffee0000000000bbbb"},"name":"b","email":"e"}])");
  EXPECT_EQ(r.primary_keys, (std::vector<std::string>{"_id"}));
  EXPECT_EQ(r.table_name, "people");
  EXPECT_EQ(r.affected_rows, 0u);
  EXPECT_EQ(server.application_name(), "Kavrinex");
}

TEST_F(MongoDatabaseTest, TypesOfEachKindAndRowsAsRelaxedJson) {
  server.add_document("test", "kinds", R"({"d": 1.5, "w": 2.0, "i": {"$numberInt": "1"}, "l": {"$numberLong": "2"},
      "b": true, "n": null, "a": [1], "o": {"x": 1}, "t": {"$date": "2024-01-02T03:04:05Z"},
      "dec": {"$numberDecimal": "1.5"}})");
  QueryResult r = query("kinds");
  // "w" is Double although its value is whole, because 2.0 is kept apart from an integer.
  // Decimal128 has no name of its own in this list and comes out as the general "BSON".
  EXPECT_EQ(r.column_types, (std::vector<std::string>{"Double", "Double", "Int32", "Int64", "Boolean", "Null", "Array",
                                                      "Document", "DateTime", "BSON"}));
  // Relaxed JSON writes both integer widths as bare numbers, so "i" and "l" can only be told apart
  // by the column types above. Dates and decimals keep their "$" wrapper.
  EXPECT_EQ(rows_json(r), R"([{"d":1.5,"w":2.0,"i":1,"l":2,"b":true,"n":null,"a":[1],"o":{"x":1},)"
                          R"("t":{"$date":"2024-01-02T03:04:05Z"},"dec":{"$numberDecimal":"1.5"}}])");
}

TEST_F(MongoDatabaseTest, FilterMatchesIntegersByValueAndObjectIds) {
  server.add_document("test", "n", R"({"_id": 1, "v": {"$numberInt": "5"}})");
  server.add_document("test", "n", R"({"_id": 2, "v": {"$numberLong": "5"}})");
  server.add_document("test", "n", R"({"_id": {"$oid": "65f0c0ffee0000000000abcd"}, "v": 6})");
  // The filter's 5 is converted to a 64-bit integer, yet it also has to find the document that
  // stores a 32-bit 5, because the comparison is by value.
  EXPECT_EQ(query(R"(n {"v": 5})").rows.size(), 2u);
  QueryResult by_oid = query(R"(n {"_id": {"$oid": "65f0c0ffee0000000000abcd"}})");
  ASSERT_EQ(by_oid.rows.size(), 1u);
  EXPECT_EQ(rows_json(by_oid), R"([{"_id":{"$oid":"65f0c0ffee0000000000abcd"},"v":6}])");
  // Unreadable or non-object filters find everything.
  for (const char* text : {"n", "n [1]", "n {bad", "n 42"}) EXPECT_EQ(query(text).rows.size(), 3u) << text;
}

TEST_F(MongoDatabaseTest, ReadsEveryBatchOfTheCursor) {
  server.set_batch_size(2);
  for (int i = 0; i < 7; ++i) server.add_document("test", "many", "{\"i\": " + std::to_string(i) + "}");
  QueryResult r = query("many");
  ASSERT_EQ(r.rows.size(), 7u);
  EXPECT_EQ(r.rows.row_json(6, r.columns), parsed(R"({"i":6})"));
  auto commands = server.commands();
  // Seven documents in batches of two: find brings 2, then three getMore calls bring 2, 2 and 1. A
  // fourth would mean that the reader went on after the server had closed the cursor.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "getMore"), 3);
}

// An export reads a collection in pieces: every document once, in order,
// each piece with the first document's columns.
TEST_F(MongoDatabaseTest, StreamedDocumentsArriveInPiecesInOrder) {
  server.set_batch_size(1000);
  // One full piece and 100 rows more, so that both a full piece and a shorter last one are
  // covered.
  const int total = static_cast<int>(kPieceRows) + 100;
  for (int i = 0; i < total; ++i) server.add_document("test", "big", "{\"i\": " + std::to_string(i) + "}");
  kavrin::testing::CollectedPieces sink;
  Status done = db->stream_query("big", std::nullopt, std::nullopt, std::nullopt, sink, {});
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_EQ(sink.pieces.size(), 2u);
  EXPECT_EQ(sink.pieces[0].rows.size(), kPieceRows);
  EXPECT_EQ(sink.pieces[1].rows.size(), 100u);
  // The counter runs on across pieces instead of restarting, so a lost, repeated or swapped
  // document fails at its exact place, also at the border between two pieces.
  int next = 0;
  for (const auto& piece : sink.pieces) {
    EXPECT_EQ(piece.columns, std::vector<std::string>{"i"});
    for (size_t r = 0; r < piece.rows.size(); ++r) {
      // GoogleTest evaluates a macro argument once, so next++ moves by one for each row.
      ASSERT_EQ(piece.rows.row_json(r, piece.columns), parsed("{\"i\":" + std::to_string(next++) + "}"));
    }
  }
  EXPECT_EQ(next, total);
}

TEST_F(MongoDatabaseTest, CursorErrorFailsTheQuery) {
  server.set_batch_size(1);
  for (int i = 0; i < 3; ++i) server.add_document("test", "c", "{\"i\": 1}");
  // With a batch size of 1 the first document has already arrived when getMore fails. The query
  // must still end as an error and not hand back the part it has read.
  server.fail_next_get_more();
  auto r = db->execute_query("c", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("not found"), std::string::npos) << r.error();
}

TEST_F(MongoDatabaseTest, UnconvertibleDocumentBecomesASerializationErrorRow) {
  server.add_document("test", "s", R"({"ok": 1})");
  BsonDocument bad;
  // The byte 0xff never occurs in valid UTF-8, so this string has no JSON form. The document is
  // therefore built with libbson and added as raw bytes, as JSON text could not express it.
  bson_append_utf8(bad.get(), "name", 4, "a\xff", 2);
  server.add_raw_document("test", "s", std::string(reinterpret_cast<const char*>(bson_get_data(bad.get())), bad.get()->len));
  QueryResult r = query("s");
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows.row_json(0, r.columns), parsed(R"({"ok":1})"));
  const Json row = r.rows.row_json(1, r.columns);
  // The row is a plain string instead of an object, and it keeps its place, so one bad document
  // neither fails the query nor shifts the others.
  ASSERT_TRUE(row.is_string());
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // rest of the message is left open.
  EXPECT_EQ(row.get<std::string>().rfind("[Serialization Error: ", 0), 0u) << row;
}

TEST_F(MongoDatabaseTest, NoMatchStillNamesTheKeyAndTable) {
  QueryResult r = query("nothing");
  EXPECT_TRUE(r.columns.empty());
  EXPECT_TRUE(r.column_types.empty());
  EXPECT_TRUE(r.rows.empty());
  // Columns and types need a first document, but the key is "_id" in any case and the table name
  // comes from the query text, so both are filled in without a match.
  EXPECT_EQ(r.primary_keys, (std::vector<std::string>{"_id"}));
  EXPECT_EQ(r.table_name, "nothing");
  // The execution time differs from run to run, so the expected text takes it from the result
  // itself.
  EXPECT_EQ(to_json_compact(r), R"({"columns":[],"columnTypes":[],"rows":[],"affectedRows":0,)"
                                R"("executionTimeMs":)" + std::to_string(r.execution_time_ms.value) +
                                    R"(,"primaryKeys":["_id"],"tableName":"nothing"})");
}

TEST_F(MongoDatabaseTest, DatabaseArgumentThenSchemaThenConnectionDatabase) {
  server.add_document("other", "t", R"({"from": "other"})");
  server.add_document("schema", "t", R"({"from": "schema"})");
  server.add_document("test", "t", R"({"from": "test"})");
  // Each document carries its own field names, so a single row can be read with an empty column
  // list.
  EXPECT_EQ(query("t", std::string("other"), std::string("schema")).rows.row_json(0, {})["from"], "other");
  EXPECT_EQ(query("t", std::nullopt, std::string("schema")).rows.row_json(0, {})["from"], "schema");
  EXPECT_EQ(query("t").rows.row_json(0, {})["from"], "test");
  // Present but empty counts: the server refuses the empty database name.
  auto empty = db->execute_query("t", std::nullopt, std::string(), std::string("schema"), {});
  ASSERT_FALSE(empty.ok());
  EXPECT_FALSE(empty.error().empty());
}

TEST_F(MongoDatabaseTest, EmptyCollectionNameFailsAsTheServerWould) {
  auto r = db->execute_query("   ", std::nullopt, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(r.ok());
  // The blank query is trimmed to an empty collection name, which leaves "test" and a dot with
  // nothing after it.
  EXPECT_EQ(r.error(), "Invalid namespace specified 'test.'");
  EXPECT_FALSE(db->insert_row("", {{"a", 1}}, std::nullopt, std::nullopt, {}).ok());
  EXPECT_FALSE(db->update_row("", {{"a", 1}}, "a", 2, std::nullopt, std::nullopt, {}).ok());
  EXPECT_FALSE(db->create_table(TableDefinition{}, {}).ok());
  // The explicit length of 3 keeps the zero byte and the 'x' in the name. Without it the string
  // would end at "c", which is a valid name.
  EXPECT_FALSE(db->execute_query(std::string("c\0x", 3), std::nullopt, std::nullopt, std::nullopt, {}).ok());
  // These names are refused before a command goes out. A failed result alone would not show that,
  // since a server could have refused them as well.
  EXPECT_TRUE(server.commands().empty());
}

TEST_F(MongoDatabaseTest, StoppedQueryAnswersCancelled) {
  server.add_document("test", "t", R"({"a": 1})");
  std::stop_source stop;
  // The stop is requested before the call, so the outcome does not depend on timing.
  stop.request_stop();
  auto r = db->execute_query("t", std::nullopt, std::nullopt, std::nullopt, stop.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kQueryCancelledText);
}

TEST_F(MongoDatabaseTest, InsertRowStoresTheMapAsADocument) {
  ValueMap row{{"name", "x"}, {"n", 5}, {"f", 2.5}, {"_id", parsed(R"({"$oid": "65f0c0ffee0000000000abcd"})")}};
  auto r = db->insert_row("users", row, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->affected_rows, 1u);
  EXPECT_EQ(r->query, "db.users.insertOne(" + compact_map_json(row) + ")");
  auto docs = server.documents("test", "users");
  ASSERT_EQ(docs.size(), 1u);
  // The document holds the members in the order the display text shows them.
  Json stored = parsed(docs[0]);
  Json shown = parsed(compact_map_json(row));
  // The keys are compared as lists, so the same members in another order would fail. The expected
  // order is read from the display text, and the test fixes no order of its own for ValueMap.
  std::vector<std::string> stored_keys, shown_keys;
  for (auto it = stored.begin(); it != stored.end(); ++it) stored_keys.push_back(it.key());
  for (auto it = shown.begin(); it != shown.end(); ++it) shown_keys.push_back(it.key());
  EXPECT_EQ(stored_keys, shown_keys);
  // The stored documents are read back as canonical extended JSON, which names each number's type:
  // a plain 5 is stored as a 64-bit integer and 2.5 as a double.
  EXPECT_EQ(stored["n"], parsed(R"({"$numberLong":"5"})"));
  EXPECT_EQ(stored["_id"], parsed(R"({"$oid":"65f0c0ffee0000000000abcd"})"));
  EXPECT_EQ(stored["f"], parsed(R"({"$numberDouble":"2.5"})"));
}

// An import's documents go by insertMany in batches; a refused document
// (a taken _id, a value BSON cannot hold) is refused alone, in its row's place.
TEST_F(MongoDatabaseTest, ImportedDocumentsGoInBatchesAndEachRefusalIsItsOwn) {
  server.add_document("imp", "people", R"({"_id": 3, "name": "seeded"})");
  std::vector<std::string> outcomes;
  auto inserter = db->start_insert("people", {"_id", "name"}, std::string("imp"), std::nullopt,
                                   [&](const Status& s) { outcomes.push_back(s.ok() ? "" : s.error()); }, {});
  ASSERT_TRUE(inserter.ok()) << inserter.error();
  for (int i = 1; i <= 2500; ++i) {
    // Rows 3, 10 and 1200 must fail, each for its own reason: 3 is the seeded _id, 10 carries a
    // number BSON cannot hold, and 1200 repeats the _id of row 1199 from this same import.
    Json id = i == 1200 ? Json(1199) : i == 10 ? parsed("18446744073709551615") : Json(i);
    (*inserter)->insert({id, Json("n" + std::to_string(i))});
  }
  (*inserter)->finish();
  // Outcomes are counted only after finish(), because rows travel in batches and the last one may
  // be incomplete until then. There is one outcome for each row, in row order, so index i belongs
  // to row i + 1.
  ASSERT_EQ(outcomes.size(), 2500u);
  std::vector<size_t> refused;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].empty()) refused.push_back(i + 1);
  }
  EXPECT_EQ(refused, (std::vector<size_t>{3, 10, 1200}));
  EXPECT_EQ(outcomes[2].rfind("E11000 duplicate key error", 0), 0u) << outcomes[2];
  EXPECT_EQ(outcomes[9].rfind("BSON does not support unsigned integers.", 0), 0u) << outcomes[9];
  const auto docs = server.documents("imp", "people");
  // 2500 rows less 3 refusals, plus the seeded document, makes 2498.
  EXPECT_EQ(docs.size(), 2500u - 3 + 1);
  // The last row being stored shows that the earlier refusals did not stop the rows after them.
  EXPECT_NE(std::find(docs.begin(), docs.end(), R"({ "_id" : { "$numberLong" : "2500" }, "name" : "n2500" })"), docs.end())
      << docs.back();
}

TEST_F(MongoDatabaseTest, InsertRowUsesCatalogThenSchema) {
  // This row names both a catalog and a schema and must land in "cat". The next names only the
  // schema. One document in each database shows that neither row went astray.
  ASSERT_TRUE(db->insert_row("c", {{"a", 1}}, std::string("cat"), std::string("sch"), {}).ok());
  ASSERT_TRUE(db->insert_row("c", {{"a", 2}}, std::nullopt, std::string("sch"), {}).ok());
  EXPECT_EQ(server.documents("cat", "c").size(), 1u);
  EXPECT_EQ(server.documents("sch", "c").size(), 1u);
}

TEST_F(MongoDatabaseTest, InsertRowWithOversizedUnsignedSendsNothing) {
  auto r = db->insert_row("users", {{"big", parsed("18446744073709551615")}}, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("BSON does not support unsigned integers.\n", 0), 0u);
  EXPECT_TRUE(server.documents("test", "users").empty());
  // An empty collection alone could also mean that the server refused the row. The empty command
  // log shows that conversion failed before sending.
  EXPECT_TRUE(server.commands().empty());
}

TEST_F(MongoDatabaseTest, UpdateRowReportsModifiedDocuments) {
  server.add_document("test", "users", R"({"_id": {"$oid": "65f0c0ffee0000000000abcd"}, "name": "a"})");
  ValueMap keys{{"_id", parsed(R"({"$oid": "65f0c0ffee0000000000abcd"})")}};
  auto changed = db->update_row("users", keys, "name", "b", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(changed->affected_rows, 1u);
  EXPECT_EQ(changed->query, R"(db.users.updateOne({"_id":{"$oid":"65f0c0ffee0000000000abcd"}}, {"$set": {"name":...}}))");
  EXPECT_EQ(parsed(server.documents("test", "users")[0])["name"], "b");

  // The count is of documents modified, not matched: writing "b" over "b" finds the document but
  // changes nothing, so it gives 0.
  auto same = db->update_row("users", keys, "name", "b", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->affected_rows, 0u);

  // A key that matches nothing is no error and inserts nothing. Callers see the same 0 as for an
  // unchanged value and cannot tell the two apart by the count.
  auto missing = db->update_row("users", {{"_id", 99}}, "name", "c", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->affected_rows, 0u);
}

TEST_F(MongoDatabaseTest, UpdateRowRefusesAnEmptyKeyMapAndBadValues) {
  server.add_document("test", "users", R"({"name": "a"})");
  // An empty key map would become an empty filter, which matches every document, and updateOne
  // would then change an arbitrary one. It has to be an error.
  auto no_keys = db->update_row("users", {}, "name", "b", std::nullopt, std::nullopt, {});
  ASSERT_FALSE(no_keys.ok());
  // The key map is valid here and matches the seeded document, so the refusal can come only from
  // the new value.
  auto bad_value = db->update_row("users", {{"name", "a"}}, "name", parsed("18446744073709551615"), std::nullopt,
                                  std::nullopt, {});
  ASSERT_FALSE(bad_value.ok());
  EXPECT_EQ(bad_value.error().rfind("BSON does not support unsigned integers.", 0), 0u);
  EXPECT_TRUE(server.commands().empty());
  EXPECT_EQ(parsed(server.documents("test", "users")[0])["name"], "a");
}

TEST_F(MongoDatabaseTest, ListingsAndCreate) {
  server.add_collection("test", "b");
  server.add_collection("test", "a");
  server.add_collection("elsewhere", "z");
  auto list = db->get_table_list(std::string("elsewhere"), std::nullopt, {});
  ASSERT_TRUE(list.ok()) << list.error();
  // "b" stands before "a" because the server's order is kept and not sorted.
  EXPECT_EQ(to_json_compact(*list), R"({"columns":["Name"],"columnTypes":["TEXT"],"rows":[{"Name":"b"},)"
                                    R"({"Name":"a"}],"affectedRows":0,"executionTimeMs":0,"primaryKeys":[],)"
                                    R"("tableName":null})");
  auto objects = db->get_objects({});
  ASSERT_TRUE(objects.ok()) << objects.error();
  // get_objects takes no database argument and reads the connection's database, so "z" from
  // "elsewhere" is not counted.
  ASSERT_EQ(objects->size(), 2u);
  EXPECT_EQ(to_json_compact((*objects)[0]), R"({"name":"b","objectType":"collection","schema":null,"catalog":null,)"
                                            R"("description":null,"parent":null,"columns":null})");

  TableDefinition def;
  def.name = "c";
  def.catalog = "ignored";
  ASSERT_TRUE(db->create_table(def, {}).ok());
  auto again = db->create_table(def, {});
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().find("already exists"), std::string::npos) << again.error();
  // The default listing now holds b, a and c, which shows that "c" was created in the connection's
  // database and not in the catalog named by the definition.
  EXPECT_EQ(db->get_table_list(std::nullopt, std::nullopt, {})->rows.size(), 3u);
}

TEST_F(MongoDatabaseTest, FixedAnswersAskNothingOfTheServer) {
  auto routines = db->get_routine_list(std::nullopt, std::nullopt, {});
  ASSERT_TRUE(routines.ok());
  EXPECT_EQ(to_json_compact(*routines), R"({"columns":["Name"],"columnTypes":["TEXT"],"rows":[],"affectedRows":0,)"
                                        R"("executionTimeMs":0,"primaryKeys":[],"tableName":null})");
  auto definition = db->get_table_definition("no_such", std::string("c"), std::string("s"), {});
  ASSERT_TRUE(definition.ok());
  // The answer is built from the name alone: a collection that does not exist gets one too, and
  // the catalog and schema passed in come back as null.
  EXPECT_EQ(to_json_compact(*definition),
            R"({"name":"no_such","columns":[],"catalog":null,"schema":null,"comment":null,"collation":null})");
  TableDefinition old_def, new_def;
  old_def.name = "old";
  new_def.name = "users";
  // The old name plays no part: going from "old" to "users" gives the same text as having no old
  // definition, not a rename.
  EXPECT_EQ(db->generate_table_sql(old_def, new_def, {}).value(), R"(db.createCollection("users"))");
  EXPECT_EQ(db->generate_table_sql(std::nullopt, new_def, {}).value(), R"(db.createCollection("users"))");
  // Success here does not mean that something was altered: the log checked at the end shows that
  // no command was sent.
  EXPECT_TRUE(db->alter_table(old_def, new_def, {}).ok());
  EXPECT_EQ(db->get_view_definition("v", std::nullopt, std::nullopt, {}).error(), "MongoDB does not support SQL views");
  EXPECT_EQ(db->save_view(ViewDefinition{}, {}).error(), "MongoDB does not support SQL views");
  EXPECT_EQ(db->get_routine_definition("r", "PROCEDURE", std::nullopt, std::nullopt, {}).error(),
            "MongoDB does not support stored routines");
  EXPECT_EQ(db->save_routine(RoutineDefinition{}, {}).error(), "MongoDB does not support stored routines");
  auto indexes = db->get_table_indexes("t", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(indexes.ok());
  db->close();
  EXPECT_TRUE(server.commands().empty());
}

TEST_F(MongoDatabaseTest, OperationsRunConcurrentlyOnOneObject) {
  for (int i = 0; i < 20; ++i) server.add_document("test", "shared", "{\"i\": " + std::to_string(i) + "}");
  // Batches of 3 make each read of 20 documents take one find and six getMore calls, which leaves
  // many points where the threads' operations can interleave.
  server.set_batch_size(3);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The other
    // captures are references, which is why the threads must be joined before this function
    // returns.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        auto r = db->execute_query("shared", std::nullopt, std::nullopt, std::nullopt, {});
        if (!r.ok() || r->rows.size() < 20) ++failures;
        if (!db->insert_row("log", {{"t", t}}, std::nullopt, std::nullopt, {}).ok()) ++failures;
        if (!db->get_objects({}).ok()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 5 rounds each insert 40 documents, so a lost or doubled insert shows even if
  // every call reported success.
  EXPECT_EQ(server.documents("test", "log").size(), 40u);
}

TEST_F(MongoDatabaseTest, ClientsEndTheirSessionsWhenTheObjectGoes) {
  server.add_document("test", "t", R"({"a": 1})");
  ASSERT_EQ(query("t").rows.size(), 1u);
  // Dropping the fixture's pointer here tears down the clients while the fake server is still
  // running and can log their endSessions.
  db.reset();
  auto commands = server.commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "endSessions"), commands.end());
}

TEST(MongoDatabaseCreate, MakesNoRoundTripAndFailsAtTheFirstOperation) {
  // Port 1 on loopback: nothing listens. A short selection time keeps the test quick.
  auto created = MongoDatabase::create("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300", "test");
  ASSERT_TRUE(created.ok()) << created.error();
  // Creation only takes in the connection text, so an unreachable server first shows here, once
  // the 300 ms for server selection have passed.
  auto objects = (*created)->get_objects({});
  ASSERT_FALSE(objects.ok());
  EXPECT_FALSE(objects.error().empty());
}

TEST(MongoDatabaseCreate, BadConnectionTextFailsWithTheDriversText) {
  // Unlike an unreachable host, a wrong scheme can be seen in the text itself, so creation already
  // fails.
  auto created = MongoDatabase::create("postgres://h:1", "test");
  ASSERT_FALSE(created.ok());
  EXPECT_FALSE(created.error().empty());
}

}  // namespace
}  // namespace kavrin::mongo
