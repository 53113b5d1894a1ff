/*
 * Reads and writes files with raw system calls so that each failure carries the errno text. Atomic
 * writes check the folder, clear leftovers of earlier writes, fill a temporary file beside the
 * target, flush it and rename it into place. The temporary name carries the writer's process id,
 * which is how a later run tells an abandoned file from one in progress. The folder checks look at
 * owners and write permissions, for one folder or for the whole chain up to the root.
 */
#include "platform/fs/file_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <chrono>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/text.hpp"
#include "platform/fs/file_times.hpp"

namespace kavrin::files {

namespace stdfs = std::filesystem;

std::string system_error_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

namespace {

std::string_view file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

}  // namespace

Result<int> open_regular_file(const stdfs::path& path) {
  // Without O_NONBLOCK, opening a FIFO waits until someone writes to it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return make_error(system_error_text(errno));
  auto refuse = [fd](std::string text) {
    ::close(fd);
    // The text was built before the close above, so close cannot overwrite the errno it reports.
    return make_error(std::move(text));
  };
  struct stat st {};
  // Examines the open descriptor, not the path, so the file that was checked is the file the
  // caller reads, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return refuse(system_error_text(errno));
  if (!S_ISREG(st.st_mode)) return refuse(fmt::format("it is {}, not a regular file", file_kind(st.st_mode)));
  // O_NONBLOCK was needed only for the opening; it is cleared so that the caller gets an ordinary
  // blocking descriptor.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(system_error_text(errno));
  return fd;
}

namespace {

// Owns a descriptor and closes it on every way out. A negative value is allowed and means that
// there is nothing to close, so the result of open can be wrapped before it is checked.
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
    // Cleared even when close failed, so the destructor does not close the number again after it
    // may have been given to another file.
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
  // write may take only part of the data, so the loop moves on by what was accepted; a call
  // interrupted by a signal is repeated from the same place.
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

std::atomic<unsigned> temp_counter{0};

// The writer's process id in a temporary file's name.
std::optional<pid_t> temp_writer(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return std::nullopt;
  // Searches from the end, since the target's own name may contain the marker. For
  // ".notes.sql.tmp-4321-7" the marker is at 10, the rest is "4321-7", the dash is at 4 and the
  // result is 4321. A marker below 2 would leave no target name after the leading dot.
  size_t marker = name.rfind(kAtomicTempMarker);
  if (marker == std::string_view::npos || marker < 2) return std::nullopt;
  std::string_view rest = name.substr(marker + kAtomicTempMarker.size());
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  auto all_digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!all_digits(rest.substr(0, dash)) || !all_digits(rest.substr(dash + 1))) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
  // Digits too large for pid_t fail here. Zero is refused because kill would take it as the
  // caller's process group.
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

// The temporary files of earlier writes of `target` in `folder`.
void remove_stale_temps_of(const stdfs::path& folder, const stdfs::path& target) {
  // The prefix narrows the scan to this target; remove_if_stale_atomic_temp then decides whether
  // each match is really abandoned.
  const std::string prefix = "." + target.filename().string() + std::string(kAtomicTempMarker);
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) remove_if_stale_atomic_temp(it->path());
  }
}

Status write_atomic(const stdfs::path& requested, std::string_view content, bool keep_creation);

}  // namespace

bool is_atomic_temp_name(std::string_view file_name) { return temp_writer(file_name).has_value(); }

bool remove_if_stale_atomic_temp(const stdfs::path& file) {
  auto writer = temp_writer(file.filename().native());
  if (!writer || *writer == ::getpid()) return false;  // ours may be in progress
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Signal 0 only probes. ESRCH alone proves the writer is gone; a refusal for lack of permission
  // means that the process exists.
  const bool writer_gone = ::kill(*writer, 0) != 0 && errno == ESRCH;
  // Covers a process id that has since been reused: the writer seems alive, but a file more than
  // 3600 seconds old is removed anyway.
  const bool old = std::time(nullptr) - st.st_mtime > 3600;
  if (!writer_gone && !old) return false;
  return ::unlink(file.c_str()) == 0;
}

Status check_private_folder(const stdfs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return errno_error();
  if (!S_ISDIR(st.st_mode)) return make_error(fmt::format("{} is not a folder", folder.string()));
  if (st.st_uid != ::geteuid()) {
    return make_error(fmt::format("The folder {} belongs to another user, so Kavrin keeps no files there",
                                  folder.string()));
  }
  const bool others_write = (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid());
  if (others_write) {
    return make_error(fmt::format("The folder {} can be written to by other users, so Kavrin keeps no files there",
                                  folder.string()));
  }
  return {};
}

Status check_private_folder_chain(const stdfs::path& folder) {
  KAVRIN_CHECK(check_private_folder(folder));
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) return errno_error();
  const stdfs::path real(resolved);
  std::free(resolved);
  // Starts at the real parent, because the folder itself has passed the stricter check, where the
  // sticky bit is no excuse. For /tmp/x the loop checks /tmp and then the root. The root is its
  // own parent, so the break at the end is what stops the loop.
  for (stdfs::path above = real.parent_path(); !above.empty(); above = above.parent_path()) {
    struct stat st {};
    if (::stat(above.c_str(), &st) != 0) return errno_error();
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
      return make_error(fmt::format(
          "The folder {} lies in {}, which belongs to another user, so Kavrin keeps no files there",
          folder.string(), above.string()));
    }
    const bool others_write =
        (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid());
    if (others_write && (st.st_mode & S_ISVTX) == 0) {
      return make_error(fmt::format(
          "The folder {} lies in {}, which other users can write to, so Kavrin keeps no files there",
          folder.string(), above.string()));
    }
    if (above == above.root_path()) break;
  }
  return {};
}

bool metadata_readable(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status create_private_directories(const stdfs::path& folder) {
  std::error_code ec;
  if (folder.empty() || stdfs::is_directory(folder, ec)) return {};
  // Goes up until it meets an existing folder or an empty path, then creates on the way back down.
  // With only "a" present, "a/b/c" makes "a/b" first and "a/b/c" second.
  KAVRIN_CHECK(create_private_directories(folder.parent_path()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno_error();
  return {};
}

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
  // Checked on the whole text, because a character of several bytes may be split between two
  // reads.
  if (!text::is_valid_utf8(out)) return make_error("stream did not contain valid UTF-8");
  return out;
}

Status write_file_atomic(const stdfs::path& target, std::string_view content) {
  return write_atomic(target, content, false);
}

Status write_file_atomic_keeping_creation(const stdfs::path& target, std::string_view content) {
  return write_atomic(target, content, true);
}

namespace {

Status write_atomic(const stdfs::path& target, std::string_view content, bool keep_creation) {
  stdfs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  KAVRIN_CHECK(check_private_folder(folder));

  // A link at the target is not ours to follow: it is replaced like a file.
  struct stat existing {};
  // lstat does not follow a link, so a link counts as no target and its replacement gets the mode
  // of a new file.
  const bool had_target = ::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  remove_stale_temps_of(folder, target);
  // Must be read before the rename, which puts a new file with its own birth time under this name.
  // A failure here leaves the value empty and the save goes on.
  std::optional<rfc3339::Instant> created;
  if (keep_creation && had_target) {
    if (auto times = read_file_times(target); times.ok()) created = times->created;
  }

  stdfs::path temp;
  int raw_fd = -1;
  // The name joins the process id with a counter, so threads of this process do not collide.
  // O_EXCL refuses a name that is already there, and the loop then takes the next number; any
  // other error ends the write at once.
  for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
    temp = folder / fmt::format(".{}{}{}-{}", target.filename().string(), kAtomicTempMarker, ::getpid(),
                                temp_counter.fetch_add(1));
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw_fd < 0 && errno != EEXIST) return errno_error();
  }
  if (raw_fd < 0) return errno_error();
  Fd fd(raw_fd);

  // Every failure up to and including the rename goes through here, so no temporary file stays
  // behind and the target is left untouched. The error is built before unlink can change errno.
  auto fail = [&](Error e) -> Status {
    ::unlink(temp.c_str());
    return e;
  };
  // Group and others lose their bits: the data files hold connection
  // details and queries.
  if (had_target && ::fchmod(fd.get(), existing.st_mode & 0700) != 0) return fail(errno_error());
  if (created) {
    // Best effort: without extended attributes the save still replaces whole.
    const std::string value = fmt::format("{}.{:09}", created->seconds, created->nanos);
    (void)::fsetxattr(fd.get(), kCreationTimeAttribute, value.data(), value.size(), 0);
  }
  if (auto st = write_all(fd.get(), content); !st.ok()) return fail(std::move(st).take_error());
  // Must come before the rename; otherwise a crash could leave the target's name on a file whose
  // content never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(errno_error());
  if (fd.close() != 0) return fail(errno_error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno_error());

  // Make the rename itself durable; the new content is already complete, so
  // a failure here changes nothing a reader can see.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace

Status write_file_in_place(const stdfs::path& target, std::string_view content) {
  // The old content is gone as soon as the open succeeds, so a write that fails later leaves a
  // partial file. A link at the target is refused, and 0600 applies only to a file created here.
  Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errno_error();
  KAVRIN_CHECK(write_all(fd.get(), content));
  if (fd.close() != 0) return errno_error();
  return {};
}

}  // namespace kavrin::files
