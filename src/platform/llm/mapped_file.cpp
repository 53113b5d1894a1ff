/*
 * Loads a whole file into private memory and keeps it read-only there. Opening records the
 * descriptor, size and identity; mapping then copies the bytes in and compares the identity again,
 * so it needs the descriptor still open. Descriptor and memory are released separately, which lets
 * the bytes outlive the descriptor.
 */
#include "platform/llm/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kavrin::llm {
namespace {

FileIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

// The source keeps no descriptor and no reservation, so its destructor releases nothing that now
// belongs here.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      reserved_(std::exchange(other.reserved_, 0)),
      identity_(other.identity_) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    this->~MappedFile();
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
    identity_ = other.identity_;
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (reserved_) munmap(data_, reserved_);
  close();
  reserved_ = 0;
  data_ = nullptr;
}

Result<MappedFile> MappedFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // Saved first, because closing the descriptor may overwrite errno.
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
  file.identity_ = identity_of(st);
  return file;
}

Status MappedFile::map() {
  // An empty file succeeds without a reservation: mmap refuses a length of zero.
  if (reserved_ || size_ == 0) return {};
  if (fd_ < 0) return make_error("file is not open");
  // Whole huge pages: the kernels stream the weights, and fewer page-table
  // entries mean fewer misses while they do.
  const size_t reserve = (size_ + kHugePage - 1) / kHugePage * kHugePage;
  // Anonymous memory, so later writes to the file do not show here. A 5 MiB file reserves 6 MiB,
  // and the bytes past its end read as zero.
  void* p = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return make_error(std::string("cannot reserve memory for the file: ") + std::strerror(errno));
  // Only a hint: loading goes on with ordinary pages if it is refused.
  madvise(p, reserve, MADV_HUGEPAGE);
  data_ = static_cast<uint8_t*>(p);
  reserved_ = reserve;
  size_t done = 0;
  while (done < size_) {
    // A read may return less than asked, so the next one starts at `done`. 150 MiB takes at least
    // three: 64, 64 and 22.
    const size_t chunk = std::min<size_t>(size_ - done, size_t{64} << 20);
    ssize_t got = pread(fd_, data_ + done, chunk, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return make_error(std::string("cannot read the file: ") + std::strerror(errno));
    // End of file before `size_` bytes; without this exit the loop would never finish.
    if (got == 0) return make_error("the file changed while it was read (it is shorter than before)");
    done += static_cast<size_t>(got);
  }
  // Catches changes the byte count cannot show, such as growth or an overwrite of the same length.
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !(identity_of(st) == identity_))
    return make_error("the file changed while it was read");
  mprotect(p, reserve, PROT_READ);
  return {};
}

bool MappedFile::rewrite(const std::function<void(uint8_t*)>& change) {
  // On false `change` has not run. Its edits stay in memory and never reach the file.
  if (!reserved_ || mprotect(data_, reserved_, PROT_READ | PROT_WRITE) != 0) return false;
  change(data_);
  mprotect(data_, reserved_, PROT_READ);
  return true;
}

void MappedFile::close() {
  // The bytes stay after the descriptor is closed.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kavrin::llm
