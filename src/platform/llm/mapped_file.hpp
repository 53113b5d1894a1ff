#pragma once
// A read-only memory mapping of a whole file.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace kavrin::llm {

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
  // Maps the opened file; an empty file maps to no bytes.
  Status map();
  void close();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  int fd_ = -1;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

}  // namespace kavrin::llm
