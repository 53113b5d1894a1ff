/*
 * Passes result pieces from the thread that runs the statement to a second thread that writes
 * them. piece() fills a bounded queue under the mutex and run() empties it; ready_ wakes the
 * writer and room_ the reader. A failed write is kept in failure_, releases a waiting reader and
 * requests a stop on the source whose token the statement holds.
 */
#include "db_manager/export_stream.hpp"

#include <exception>

namespace kavrin {

// thread_ is the last member, so the others are built before run() uses them.
PieceWriter::PieceWriter(PieceWriteFn write, std::stop_source stop)
    : write_(std::move(write)), stop_(std::move(stop)), thread_([this] { run(); }) {}

PieceWriter::~PieceWriter() {
  if (thread_.joinable()) (void)finish();
}

void PieceWriter::piece(QueryResult piece) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return queue_.size() < kWaiting || failure_; });
  if (failure_) return;
  queue_.push_back(std::move(piece));
  ready_.notify_one();
}

Status PieceWriter::finish() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  ready_.notify_one();
  if (thread_.joinable()) thread_.join();
  // Read without the lock: the thread that sets failure_ has been joined.
  if (failure_) return *failure_;
  return {};
}

void PieceWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return !queue_.empty() || done_; });
    // done_ alone does not end the loop: pieces queued before finish() are still written.
    if (queue_.empty()) return;
    QueryResult piece = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    lock.unlock();
    Status written;
    try {
      written = write_(piece);
    } catch (const std::exception& e) {
      // An exception may not leave the thread: it is the export's failure.
      written = make_error(e.what());
    }
    piece = QueryResult{};  // its memory goes back here, not under the lock
    lock.lock();
    if (!written.ok()) {
      failure_ = std::move(written).take_error();
      queue_.clear();
      room_.notify_all();
      stop_.request_stop();
      return;
    }
  }
}

Status stream_export(Database& db, std::string_view query, OptText table_name, OptText catalog, OptText schema,
                     const PieceWriteFn& write) {
  std::stop_source stop;
  PieceWriter writer(write, stop);
  Status read = db.stream_query(query, std::move(table_name), std::move(catalog), std::move(schema), writer,
                                stop.get_token());
  // A failed write is the cause of the statement's own stop.
  KAVRIN_CHECK(writer.finish());
  return read;
}

}  // namespace kavrin
