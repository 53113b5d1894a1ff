#pragma once
// The rows of an export's statement written to its file on a thread of their
// own while the statement reads the next ones, at most two pieces waiting.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "db/database.hpp"

namespace kavrin {

using PieceWriteFn = std::function<Status(const QueryResult&)>;

// Runs `query` on `db` and gives every piece of its rows to `write`, in
// order. The first failure of either side is the answer; a failed write stops
// the statement.
Status stream_export(Database& db, std::string_view query, OptText table_name, OptText catalog, OptText schema,
                     const PieceWriteFn& write);

// Pieces written as they arrive, on a thread of their own.
class PieceWriter final : public ResultPieces {
 public:
  PieceWriter(PieceWriteFn write, std::stop_source stop);
  ~PieceWriter() override;
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // Waits while two pieces wait; dropped once a write has failed.
  void piece(QueryResult piece) override;
  // Waits until every piece is written; the first write failure.
  Status finish();

 private:
  void run();

  static constexpr size_t kWaiting = 2;
  PieceWriteFn write_;
  std::stop_source stop_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<QueryResult> queue_;
  bool done_ = false;
  std::optional<Error> failure_;
  std::thread thread_;
};

}  // namespace kavrin
