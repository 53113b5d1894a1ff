#include "platform/fs/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/text.hpp"

namespace kavrin::files {

namespace stdfs = std::filesystem;

std::string system_error_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error of a close that fails.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Error errno_error() { return make_error(system_error_text(errno)); }

Status write_all(int fd, std::string_view content) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

stdfs::path resolve_link(const stdfs::path& target) {
  std::error_code ec;
  if (!stdfs::is_symlink(stdfs::symlink_status(target, ec))) return target;
  stdfs::path resolved = stdfs::weakly_canonical(target, ec);
  return ec ? target : resolved;
}

std::atomic<unsigned> temp_counter{0};

}  // namespace

Result<std::string> read_text_file(const stdfs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno_error();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (!text::is_valid_utf8(out)) return make_error("stream did not contain valid UTF-8");
  return out;
}

Status write_file_atomic(const stdfs::path& requested, std::string_view content) {
  const stdfs::path target = resolve_link(requested);
  stdfs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  struct stat existing {};
  const bool had_target = ::stat(target.c_str(), &existing) == 0;

  stdfs::path temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
    temp = folder / fmt::format(".{}{}{}-{}", target.filename().string(), kAtomicTempMarker, ::getpid(),
                                temp_counter.fetch_add(1));
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw_fd < 0 && errno != EEXIST) return errno_error();
  }
  if (raw_fd < 0) return errno_error();
  Fd fd(raw_fd);

  auto fail = [&](Error e) -> Status {
    ::unlink(temp.c_str());
    return e;
  };
  if (had_target && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) return fail(errno_error());
  if (auto st = write_all(fd.get(), content); !st.ok()) return fail(std::move(st).take_error());
  if (::fsync(fd.get()) != 0) return fail(errno_error());
  if (fd.close() != 0) return fail(errno_error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno_error());

  // Make the rename itself durable; the new content is already complete, so
  // a failure here changes nothing a reader can see.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

Status write_file_in_place(const stdfs::path& target, std::string_view content) {
  Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return errno_error();
  KAVRIN_CHECK(write_all(fd.get(), content));
  if (fd.close() != 0) return errno_error();
  return {};
}

}  // namespace kavrin::files
