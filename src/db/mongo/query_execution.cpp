// execute_query: a find on the named collection, documents as rows.

#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/text.hpp"
#include "db/mongo/bson_handles.hpp"
#include "db/mongo/bson_to_json.hpp"
#include "db/mongo/json_to_bson.hpp"
#include "db/mongo/mongo_database.hpp"
#include "models/json_text.hpp"

namespace kavrin::mongo {

namespace {

// Columns and their type names from the first document, in its key order.
void take_columns(const bson_t* doc, QueryResult& result) {
  // The two lists grow together, so a column and its type share an index. A field that first
  // appears in a later document gets no column.
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return;
  while (bson_iter_next(&it)) {
    result.columns.emplace_back(bson_iter_key(&it));
    result.column_types.push_back(bson_type_name(bson_iter_type(&it)));
  }
}

// A document that cannot be converted becomes a JSON string with the error, so one bad document
// costs its own row and not the whole query.
std::string document_row(const bson_t* doc) {
  auto converted = document_to_json(doc);
  if (converted) return std::move(converted).value();
  spdlog::error("Failed to convert BSON document to JSON: {}", converted.error());
  std::string row;
  append_json_string(row, fmt::format("[Serialization Error: {}]", converted.error()));
  return row;
}

}  // namespace

// With no pieces to fill, the whole result is held in memory. The table name is ignored because
// the query text names the collection.
Result<QueryResult> MongoDatabase::execute_query(std::string_view query, OptText, OptText database, OptText schema,
                                                 std::stop_token stop) {
  return run_query(query, std::move(database), std::move(schema), std::move(stop), nullptr);
}

Status MongoDatabase::stream_query(std::string_view query, OptText, OptText database, OptText schema,
                                   ResultPieces& sink, std::stop_token stop) {
  // run_query hands over full pieces as it reads; its return value, the last rows or an error,
  // goes through send_rest.
  return send_rest(run_query(query, std::move(database), std::move(schema), std::move(stop), &sink), sink);
}

Result<QueryResult> MongoDatabase::run_query(std::string_view query, OptText database, OptText schema,
                                             std::stop_token stop, ResultPieces* pieces) {
  const auto started = std::chrono::steady_clock::now();
  const std::string db_name = choose_database(database, schema);
  QueryText text = split_query_text(query);
  KAVRIN_CHECK(check_names(db_name, text.collection));
  BsonDocument filter;
  filter_from_text(text.filter, filter.get());
  // Checked before a client is borrowed, so a query already cancelled takes none from the pool.
  if (stop.stop_requested()) return query_cancelled();

  auto client = clients_->borrow();
  MongoPtr<mongoc_collection_t> collection(
      mongoc_client_get_collection(client.get(), db_name.c_str(), text.collection.c_str()));
  // Nothing is sent until the first mongoc_cursor_next, so a refused filter shows up in the error
  // check after the loop. The cursor is declared after its collection and client and is therefore
  // destroyed before them.
  MongoPtr<mongoc_cursor_t> cursor(mongoc_collection_find_with_opts(collection.get(), filter.get(), nullptr, nullptr));

  QueryResult result;
  std::vector<std::string> rows;
  size_t piece_bytes = 0;
  bool first = true;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    // Destroying the cursor on the way out tells the server to drop it.
    if (stop.stop_requested()) return query_cancelled();
    if (first) take_columns(doc, result);
    first = false;
    // The driver keeps doc valid only until the next step of the cursor, so it is turned into text
    // at once.
    rows.push_back(document_row(doc));
    piece_bytes += rows.back().size();
    // Whichever limit is reached first closes the piece. The size is tested after the row is
    // added, so a piece can exceed kPieceBytes by part of its last document.
    if (pieces && (rows.size() >= kPieceRows || piece_bytes >= kPieceBytes)) {
      QueryResult piece;
      piece.columns = result.columns;
      piece.column_types = result.column_types;
      piece.rows.set_text_rows(std::move(rows));
      // A moved-from vector has no guaranteed content, so it is replaced by an empty one before
      // the next piece.
      rows = {};
      piece_bytes = 0;
      pieces->piece(std::move(piece));
    }
  }
  bson_error_t error{};
  // The loop ends in the same way at the last document and on a failure; only this call tells them
  // apart. Pieces already handed over are not taken back.
  if (mongoc_cursor_error(cursor.get(), &error)) return make_error(error.message);

  result.rows.set_text_rows(std::move(rows));
  result.affected_rows = 0;
  // Covers conversion and the handing over of pieces as well as the server's time, cut to whole
  // milliseconds: 1.9 ms counts as 1.
  result.execution_time_ms.value = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  result.primary_keys = {"_id"};
  result.table_name = std::move(text.collection);
  return result;
}

}  // namespace kavrin::mongo
