#include "db_manager/import_pump.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

namespace kavrin {
namespace {

// Small blocks keep the hand-over cheap; a few of them keep the reader ahead.
// Rows of long texts end a block early, so the queue's memory stays near
// kQueuedBlocks * kBlockBytes whatever the rows hold.
constexpr size_t kBlockRows = 512;
constexpr size_t kBlockBytes = size_t{1} << 20;
constexpr size_t kQueuedBlocks = 16;
constexpr size_t kQueuedBytes = kQueuedBlocks * kBlockBytes;

// Rows of cells laid end to end, so a block costs a few allocations, not one
// per row: memory freed on another thread than the one that took it is
// dear with the system allocator.
struct CellBlock {
  std::vector<sheet::Cell> cells;
  std::vector<size_t> ends;  // where each row ends in `cells`
  size_t bytes = 0;          // what the cells hold, their texts included
};

class RowQueue {
 public:
  // False once the taker has gone. A block waits while the queue is full by
  // count or by bytes; an empty queue takes any block.
  bool push(CellBlock block) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] {
      return abandoned_ || blocks_.empty() || (blocks_.size() < kQueuedBlocks && bytes_ + block.bytes <= kQueuedBytes);
    });
    if (abandoned_) return false;
    bytes_ += block.bytes;
    blocks_.push_back(std::move(block));
    ready_.notify_one();
    return true;
  }
  void close(Status status) {
    std::lock_guard lock(mutex_);
    closed_ = true;
    status_ = std::move(status);
    ready_.notify_one();
  }
  // Nothing once the reader has closed the queue and every block is taken.
  std::optional<CellBlock> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !blocks_.empty() || closed_; });
    if (blocks_.empty()) return std::nullopt;
    auto block = std::move(blocks_.front());
    blocks_.pop_front();
    bytes_ -= block.bytes;
    room_.notify_one();
    return block;
  }
  // Blocks the taker is done with go back to the reader, which empties them
  // (its own allocations are freed on its own thread) and fills them again.
  void give_back(CellBlock block) {
    std::lock_guard lock(mutex_);
    spent_.push_back(std::move(block));
  }
  CellBlock reuse() {
    std::lock_guard lock(mutex_);
    if (spent_.empty()) return {};
    CellBlock block = std::move(spent_.back());
    spent_.pop_back();
    return block;
  }
  // The taker leaves: the reader's next push fails and the taker's pop ends.
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    closed_ = true;
    blocks_.clear();
    room_.notify_one();
    ready_.notify_one();
  }
  Status status() {
    std::lock_guard lock(mutex_);
    return status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_, ready_;
  std::deque<CellBlock> blocks_;
  size_t bytes_ = 0;  // of the blocks queued
  std::vector<CellBlock> spent_;
  bool closed_ = false, abandoned_ = false;
  Status status_;
};

}  // namespace

Status pump_rows(ImportSource& source, uint64_t skip, uint64_t limit, std::span<const size_t> picked,
                 const TakeRowFn& take, std::stop_token stop) {
  if (limit == 0 || stop.stop_requested()) return {};
  RowQueue queue;
  std::thread reader([&] {
    Status status;
    try {
      CellBlock block;
      uint64_t read = 0;
      bool taker_gone = false;
      status = source.read_rows(skip, picked, [&](std::span<sheet::Cell> cells) {
        if (stop.stop_requested()) {
          taker_gone = true;
          return false;
        }
        for (auto& cell : cells) {
          block.bytes += sizeof(sheet::Cell) + sheet::cell_text_size(cell);
          block.cells.push_back(std::move(cell));
        }
        block.ends.push_back(block.cells.size());
        if (block.ends.size() == kBlockRows || block.bytes >= kBlockBytes) {
          if (!queue.push(std::move(block))) {
            taker_gone = true;
            return false;
          }
          block = queue.reuse();
          block.cells.clear();
          block.ends.clear();
          block.bytes = 0;
        }
        return ++read < limit;
      });
      if (!taker_gone && !block.ends.empty()) queue.push(std::move(block));
      // The rows were counted by an earlier reading: a file cut or changed since ends short.
      if (status.ok() && !taker_gone && read < limit && !stop.stop_requested()) {
        status = make_error(fmt::format("The file changed during the import: only {} of its {} rows could be read",
                                        read, limit));
      }
    } catch (const std::exception& e) {
      status = make_error(e.what());
    }
    queue.close(std::move(status));
  });
  // A stop wakes a taker waiting on a slow file at once.
  std::stop_callback wake(stop, [&] { queue.abandon(); });
  try {
    // Checked before each row: a row can be slow (a trigger, a busy server).
    while (auto block = queue.pop()) {
      size_t begin = 0;
      for (size_t end : block->ends) {
        if (stop.stop_requested()) break;
        take(std::span(block->cells).subspan(begin, end - begin));
        begin = end;
      }
      queue.give_back(std::move(*block));
      if (stop.stop_requested()) break;
    }
  } catch (...) {
    queue.abandon();
    reader.join();
    throw;
  }
  reader.join();
  return queue.status();
}

}  // namespace kavrin
