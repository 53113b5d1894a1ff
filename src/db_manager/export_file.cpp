/*
 * Collects output in memory, passes it to a temporary file in chunks and moves that file over the
 * target at commit. The first write error is remembered and turns later flushes into discards, so
 * a caller may keep writing and learn the outcome from written() or commit(). Destruction without
 * a successful commit deletes the temporary file.
 */
#include "db_manager/export_file.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/fs/file_io.hpp"

namespace kavrin {

ExportFile::ExportFile(std::string target) : target_(std::move(target)) {
  std::filesystem::path path(target_);
  std::random_device random;
  // The target's own directory keeps the rename within one filesystem; the random suffix keeps
  // parallel exports apart.
  temp_ = (path.parent_path() / fmt::format(".{}{}{:08x}", path.filename().string(), files::kAtomicTempMarker,
                                           random()))
              .string();
}

ExportFile::~ExportFile() {
  if (file_) std::fclose(file_);
  if (!committed_) std::remove(temp_.c_str());
}

Status ExportFile::open() {
  file_ = std::fopen(temp_.c_str(), "wb");
  if (!file_) return make_error(fmt::format("Cannot create {}: {}", target_, files::system_error_text(errno)));
  return {};
}

void ExportFile::flush_buffer() {
  if (file_ && !buffer_.empty() && write_errno_ == 0) {
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) write_errno_ = errno ? errno : EIO;
  }
  buffer_.clear();
}

Status ExportFile::written() const {
  if (write_errno_ != 0) {
    return make_error(fmt::format("Cannot write {}: {}", target_, files::system_error_text(write_errno_)));
  }
  return {};
}

Status ExportFile::commit() {
  if (file_) {
    flush_buffer();
    if (write_errno_ == 0 && std::fflush(file_) != 0) write_errno_ = errno;
    // Synced before the rename, so the target's name does not move to data still on its way to the
    // disk.
    if (write_errno_ == 0 && ::fsync(fileno(file_)) != 0) write_errno_ = errno;
    std::fclose(file_);
    file_ = nullptr;
    KAVRIN_CHECK(written());
  }
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    return make_error(fmt::format("Cannot write {}: {}", target_, files::system_error_text(errno)));
  }
  committed_ = true;
  return {};
}

}  // namespace kavrin
