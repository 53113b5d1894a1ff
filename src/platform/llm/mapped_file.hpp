#pragma once
// A whole model file read into memory of our own. The weights are never a
// shared mapping of the file: a file copied over the loaded one (truncated and
// rewritten in place) would otherwise turn every later read into a SIGBUS.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace kavrin::llm {

// What tells one version of a file from another without reading it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path` now, or nullopt when it cannot be read.
std::optional<FileIdentity> file_identity(const std::string& path);

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();

  // Opens the file for reading; the error is the system's text.
  static Result<MappedFile> open(const std::string& path);
  // Reads the opened file into private memory; an empty file gives no bytes.
  // Fails when the file changes while it is read.
  Status map();
  void close();

  const uint8_t* data() const { return data_; }
  // Runs `change` over the bytes, writable for it and read-only again after:
  // weights are laid out anew once, after loading. False, without running it,
  // when the bytes cannot be made writable.
  bool rewrite(const std::function<void(uint8_t*)>& change);
  size_t size() const { return size_; }
  // The file as it was when opened.
  const FileIdentity& identity() const { return identity_; }

 private:
  int fd_ = -1;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t reserved_ = 0;  // bytes of the anonymous mapping
  FileIdentity identity_;
};

}  // namespace kavrin::llm
