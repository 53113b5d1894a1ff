#include "db/sqlserver/tds_config.hpp"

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
    if (!path_.empty()) {
      std::remove(path_.c_str());
      std::remove((path_ + ".tmp").c_str());
      ::rmdir(dir_.c_str());
    }
  }

 private:
  ConfigFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavrin-tds.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
      status_ = make_error(fmt::format("cannot create the FreeTDS configuration folder: {}", std::strerror(errno)));
      return;
    }
    dir_ = buf.data();
    path_ = dir_ + "/freetds.conf";
    status_ = write_locked();
    // Read by db-lib at every login; set before db-lib is first used.
    if (status_.ok()) ::setenv("FREETDSCONF", path_.c_str(), 1);
  }

  // Writes a new file and renames it over the old one, so a login that reads
  // the file meanwhile sees one whole version.
  Status write_locked() {
    std::string text = "[global]\n";
    for (const auto& [name, body] : sections_) text += fmt::format("[{}]\n{}", name, body);
    std::string tmp = path_ + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return make_error(fmt::format("cannot write the FreeTDS configuration: {}", std::strerror(errno)));
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path_.c_str()) != 0)
      return make_error(fmt::format("cannot write the FreeTDS configuration: {}", std::strerror(errno)));
    return {};
  }

  std::mutex mutex_;
  std::string dir_;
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
