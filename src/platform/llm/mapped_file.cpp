#include "platform/llm/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kavrin::llm {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    this->~MappedFile();
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (mapped_) munmap(const_cast<uint8_t*>(data_), size_);
  close();
  mapped_ = false;
  data_ = nullptr;
}

Result<MappedFile> MappedFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return make_error(std::strerror(err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return make_error(std::strerror(EISDIR));
  }
  MappedFile file;
  file.fd_ = fd;
  file.size_ = static_cast<size_t>(st.st_size);
  return file;
}

Status MappedFile::map() {
  if (mapped_ || size_ == 0) return {};
  if (fd_ < 0) return make_error("file is not open");
  // Populating reads the whole file now, so the first forward pass does not fault it in.
  void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd_, 0);
  if (p == MAP_FAILED) return make_error(std::string("cannot map the file: ") + std::strerror(errno));
  data_ = static_cast<const uint8_t*>(p);
  mapped_ = true;
  return {};
}

void MappedFile::close() {
  // The mapping stays valid after the descriptor is closed.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kavrin::llm
