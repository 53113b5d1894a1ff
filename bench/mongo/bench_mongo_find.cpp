// A large collection query through MongoDatabase::execute_query and its JSON
// reply, against the peer: the same find read with libmongoc and each document
// written by libbson's own relaxed Extended JSON writer. Both read from the
// project's in-process wire-protocol server. Prints time and memory ratios.

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "db/mongo/bson_handles.hpp"
#include "db/mongo/mongo_database.hpp"
#include "fakes/mongo_server.hpp"
#include "models/record_io.hpp"

namespace {

using Clock = std::chrono::steady_clock;

size_t heap_in_use() { return mallinfo2().uordblks; }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int documents = argc > 1 ? std::stoi(argv[1]) : 200'000;
  kavrin::testing::FakeMongoServer server;
  for (int i = 0; i < documents; ++i) {
    server.add_document("bench", "people",
                        fmt::format(R"({{"_id": {{"$oid": "65f0c0ffee{:014x}"}}, "name": "person {}", "age": {},)"
                                    R"( "score": {}.5, "active": true, "joined": {{"$date": "2024-01-02T03:04:05Z"}},)"
                                    R"( "tags": ["a", "b"]}})",
                                    i, i, i % 90, i % 1000));
  }
  server.set_batch_size(1000);

  // Ours: the query result held as the backend yields it, then its reply text.
  auto db = kavrin::mongo::MongoDatabase::create(server.connection_text(), "bench").value();
  size_t ours_bytes = 0, ours_heap = 0;
  auto start = Clock::now();
  {
    size_t before = heap_in_use();
    auto result = db->execute_query("people", std::nullopt, std::nullopt, std::nullopt, {}).value();
    ours_heap = heap_in_use() - before;
    ours_bytes = kavrin::to_json_compact(result).size();
  }
  double ours = seconds_since(start);

  // Peer: the driver's reader and libbson's writer, one text for the whole reply.
  size_t peer_bytes = 0, peer_heap = 0;
  start = Clock::now();
  {
    size_t before = heap_in_use();
    mongoc_client_t* client = mongoc_client_new(server.connection_text().c_str());
    mongoc_collection_t* coll = mongoc_client_get_collection(client, "bench", "people");
    bson_t filter = BSON_INITIALIZER;
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, nullptr, nullptr);
    std::string rows = "[";
    const bson_t* doc;
    while (mongoc_cursor_next(cursor, &doc)) {
      char* text = bson_as_relaxed_extended_json(doc, nullptr);
      if (rows.size() > 1) rows += ',';
      rows += text;
      bson_free(text);
    }
    rows += ']';
    peer_heap = heap_in_use() - before;
    peer_bytes = rows.size();
    mongoc_cursor_destroy(cursor);
    bson_destroy(&filter);
    mongoc_collection_destroy(coll);
    mongoc_client_destroy(client);
  }
  double peer = seconds_since(start);

  std::printf("documents: %d\n", documents);
  std::printf("kavrin execute_query + reply: %.3f s, %zu reply bytes, %.1f MB held by the result\n", ours, ours_bytes,
              ours_heap / 1e6);
  std::printf("peer libmongoc + libbson relaxed JSON: %.3f s, %zu bytes, %.1f MB held\n", peer, peer_bytes,
              peer_heap / 1e6);
  std::printf("time ratio (kavrin / peer): %.2f\n", ours / peer);
  std::printf("memory ratio (kavrin result / peer text): %.2f\n", static_cast<double>(ours_heap) / peer_heap);
  return 0;
}
