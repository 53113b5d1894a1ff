/*
 * Changes the file system or the environment for a test and undoes the change when the object goes
 * out of scope. The objects rely on reverse destruction order: an ImmutableFolder inside a TempDir
 * must be declared after it, so that the attribute is cleared before the folder is removed.
 */
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace kavrin::testing {

TempDir::TempDir() {
  std::random_device rd;
  // Uniqueness rests on the two random numbers, as create_directories accepts a folder that
  // already exists.
  path_ = std::filesystem::temp_directory_path() / ("kavrin-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::filesystem::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

namespace {
bool set_immutable(const std::filesystem::path& folder, bool on) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first so that the folder's other attributes survive the change.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}
}  // namespace

ImmutableFolder::ImmutableFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
  active_ = set_immutable(folder_, true);
}

ImmutableFolder::~ImmutableFolder() {
  if (active_) set_immutable(folder_, false);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // The old value is copied before setenv can invalidate the pointer. A variable set to empty text
  // is restored as empty, not unset.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace kavrin::testing
