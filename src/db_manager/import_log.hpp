#pragma once
// The progress callback of an import and the two log rules: the single-sheet
// import keeps the last 1000 lines; the multi-sheet import keeps every line
// but stops adding row errors once it holds 1000.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrin {

// current, total, successes, errors, stage message, a copy of the log.
using ImportProgressFn = std::function<void(uint64_t, uint64_t, uint64_t, uint64_t, const std::string&,
                                            std::vector<std::string>)>;

inline constexpr size_t kImportLogLines = 1000;

// A stopped import ends with a finished report "Error: <this>" carrying the
// counts of the rows it committed, the log ending "Fatal Error: <this>".
inline constexpr std::string_view kImportCancelledText = "Import cancelled by user";

class ImportLog {
 public:
  explicit ImportLog(bool keep_last) : keep_last_(keep_last) {}
  void add(std::string line) {
    lines_.push_back(std::move(line));
    if (keep_last_ && lines_.size() > kImportLogLines) lines_.pop_front();
  }
  // A row's error: always under the ring rule, only below the cap otherwise.
  void add_row_error(std::string line) {
    if (keep_last_ || lines_.size() < kImportLogLines) add(std::move(line));
  }
  std::vector<std::string> copy() const { return {lines_.begin(), lines_.end()}; }

 private:
  bool keep_last_;
  std::deque<std::string> lines_;
};

}  // namespace kavrin
