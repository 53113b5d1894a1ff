#include "db/sqlserver/tds_config.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace kavrin::sqlserver {

namespace {

class ConfigFile {
 public:
  static ConfigFile& instance() {
    static ConfigFile file;
    return file;
  }

  const Status& status() const { return status_; }

  Result<std::string> add(std::string body) {
    std::lock_guard lock(mutex_);
    if (!status_.ok()) return make_error(status_.error());
    std::string name = fmt::format("kavrin-{}", ++counter_);
    sections_.emplace(name, std::move(body));
    Status written = write_locked();
    if (!written.ok()) {
      sections_.erase(name);
      return std::move(written).take_error();
    }
    return name;
  }

  void remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (sections_.erase(name)) (void)write_locked();
  }

  ~ConfigFile() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  // The file lives in memory only, so nothing is left in the temp folder
  // however the process ends (SIGTERM, SIGKILL, a crash). db-lib opens it
  // by name, through /proc/self/fd.
  ConfigFile() {
    fd_ = ::memfd_create("kavrin-freetds.conf", MFD_CLOEXEC);
    if (fd_ < 0) {
      status_ = make_error(fmt::format("cannot create the FreeTDS configuration: {}", std::strerror(errno)));
      return;
    }
    path_ = fmt::format("/proc/self/fd/{}", fd_);
    status_ = write_locked();
    // Read by db-lib at every login; set before db-lib is first used.
    if (status_.ok()) ::setenv("FREETDSCONF", path_.c_str(), 1);
  }

  // Writes each version into a new memory file and puts it in the old one's
  // place at once (dup3), so a login that opens the file meanwhile reads one
  // whole version.
  Status write_locked() {
    std::string text = "[global]\n";
    for (const auto& [name, body] : sections_) text += fmt::format("[{}]\n{}", name, body);
    auto failed = [](int err) {
      return make_error(fmt::format("cannot write the FreeTDS configuration: {}", std::strerror(err)));
    };
    int next = ::memfd_create("kavrin-freetds.conf", MFD_CLOEXEC);
    if (next < 0) return failed(errno);
    size_t written = 0;
    while (written < text.size()) {
      ssize_t n = ::write(next, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int err = errno;
        ::close(next);
        return failed(err);
      }
      written += static_cast<size_t>(n);
    }
    if (::dup3(next, fd_, O_CLOEXEC) < 0) {
      int err = errno;
      ::close(next);
      return failed(err);
    }
    ::close(next);
    return {};
  }

  std::mutex mutex_;
  int fd_ = -1;
  std::string path_;
  std::map<std::string, std::string> sections_;
  uint64_t counter_ = 0;
  Status status_;
};

// A value goes into the file as one line; anything that could end the line
// or start a section or comment is refused.
bool safe_config_value(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v)
    if (c == '\n' || c == '\r' || c == '[' || c == ']' || c == ';' || c == '#' || c == '\0') return false;
  return v.front() != ' ' && v.back() != ' ';
}

}  // namespace

Status prepare_tds_config() { return ConfigFile::instance().status(); }

Result<TdsServerSection> TdsServerSection::add(const std::string& host, uint16_t port, const TlsOptions& tls) {
  if (!safe_config_value(host)) return make_error(fmt::format("invalid host name: {}", host));
  std::string body = fmt::format("\thost = {}\n\tport = {}\n\tencryption = require\n", host, port);
  if (!tls.trust_server_certificate) {
    if (!tls.ca_file.empty() && !safe_config_value(tls.ca_file))
      return make_error(fmt::format("invalid CA file path: {}", tls.ca_file));
    body += fmt::format("\tca file = {}\n\tcheck certificate hostname = yes\n",
                        tls.ca_file.empty() ? "system" : tls.ca_file);
  }
  KAVRIN_TRY(name, ConfigFile::instance().add(std::move(body)));
  return TdsServerSection(std::move(name));
}

TdsServerSection::~TdsServerSection() {
  if (!name_.empty()) ConfigFile::instance().remove(name_);
}

}  // namespace kavrin::sqlserver
