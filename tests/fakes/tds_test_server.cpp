/*
 * Runs a Python TDS server as a child process and talks to it through files and one pipe. The
 * constructor writes the rules to a temporary directory, forks, then blocks until the child prints
 * its port or closes the pipe. Requests come back through a log file in that directory, so they
 * can be read only while the object lives. Failures leave a text in error_ rather than throwing.
 */
#include "fakes/tds_test_server.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kavrin::testing {

namespace {

std::string make_temp_dir() {
  std::string templ = (std::filesystem::temp_directory_path() / "kavrin-tds-test.XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so templ holds the real path afterwards.
  if (!::mkdtemp(templ.data())) return {};
  return templ;
}

// Found beside this source file through __FILE__, so the source tree must be present at run time.
std::string script_path() {
  return (std::filesystem::path(__FILE__).parent_path() / "tds_server.py").string();
}

struct Certificate {
  std::string dir = make_temp_dir();
  std::string cert = dir + "/cert.pem";
  std::string key = dir + "/key.pem";
  Certificate() {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + key + " -out " + cert +
                      " >/dev/null 2>&1";
    // An empty path marks the failure; the constructor tests for it before starting anything.
    if (std::system(cmd.c_str()) != 0) cert.clear();
  }
  ~Certificate() { std::filesystem::remove_all(dir); }
};

// Made on first use and shared by later callers, since generating an RSA key is slow; its
// directory goes at process exit.
const Certificate& certificate() {
  static Certificate c;
  return c;
}

}  // namespace

const std::string& TdsTestServer::certificate_path() { return certificate().cert; }

TdsTestServer::TdsTestServer(const Json& script)
    : TdsTestServer(script, certificate().cert, certificate().key) {}

TdsTestServer::TdsTestServer(const Json& script, const std::string& cert_path, const std::string& key_path) {
  if (cert_path.empty()) {
    error_ = "openssl could not make a test certificate";
    return;
  }
  dir_ = make_temp_dir();
  log_path_ = dir_ + "/requests.jsonl";
  std::string script_file = dir_ + "/script.json";
  std::ofstream(script_file) << script.dump();

  int out[2];
  if (::pipe(out) != 0) {
    error_ = "pipe failed";
    return;
  }
  std::string py = script_path();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // no stray server when a test run dies
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("python3", "python3", py.c_str(), "--cert", cert_path.c_str(), "--key", key_path.c_str(), "--script",
             script_file.c_str(), "--log", log_path_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's write end is closed by now, so a child that exits gives end of file here instead
  // of a full wait.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // A server that fails closes the pipe at once; the long wait is for a busy
  // machine, where starting Python can take many seconds.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 120000) > 0) {
    char buf[64];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (line.rfind("PORT ", 0) == 0) {
    // For "PORT 5000\n", substr(5) leaves "5000\n" and stoi stops at the newline.
    port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  } else {
    error_ = "the TDS test server did not start: " + line;
  }
}

TdsTestServer::~TdsTestServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Removed only after waitpid, when the child can no longer write its log there.
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

// Rereads the whole log on each call; a log that does not exist yet gives an empty list.
std::vector<Json> TdsTestServer::requests() const {
  std::vector<Json> out;
  std::ifstream in(log_path_);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

}  // namespace kavrin::testing
