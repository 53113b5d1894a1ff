#pragma once
// An export's output: written to a fresh file beside the target and renamed
// over it only when complete, so a failed export leaves the target as it was.

#include <cstdio>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kavrin {

class ExportFile {
 public:
  explicit ExportFile(std::string target);
  ~ExportFile();  // removes the temporary file unless committed
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;

  const std::string& temp_path() const { return temp_; }
  // Opens the temporary file for buffered writes (the XLSX writer opens it itself).
  Status open();
  void write(std::string_view bytes) {
    buffer_.append(bytes);
    if (buffer_.size() >= kFlushBytes) flush_buffer();
  }
  // The first write failure so far, so a long export stops at once.
  Status written() const;
  // Flushes, syncs and renames over the target.
  Status commit();

 private:
  static constexpr size_t kFlushBytes = 1 << 20;
  void flush_buffer();

  std::string target_, temp_;
  FILE* file_ = nullptr;
  std::string buffer_;
  int write_errno_ = 0;
  bool committed_ = false;
};

}  // namespace kavrin
