// kavrin-headless over real HTTP on loopback: the binary beside kavrin_tests.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "models/json_writer.hpp"

namespace kavrin {
namespace {

namespace fs = std::filesystem;

// The link in /proc names the running test binary whatever the working directory is, and the
// program under test is expected beside it.
fs::path headless_binary() { return fs::read_symlink("/proc/self/exe").parent_path() / "kavrin-headless"; }

// One running kavrin-headless with a home folder of its own. The constructor starts it and waits
// for its first line, from which port and token are taken; the destructor stops it and deletes the
// folder. If the start fails, port stays 0, and tests must check that first.
class HeadlessProcess {
 public:
  explicit HeadlessProcess(const std::string& name = "kavrin-headless") {
    // The name and the process id together keep parallel test runs, and two instances within one
    // run, out of each other's folders.
    home_ = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    fs::create_directories(home_);
    // The core keeps its settings beside its executable when that folder is
    // writable, so the run starts it from its own folder (a link, or a copy
    // across file systems).
    const fs::path binary_copy = home_ / "kavrin-headless";
    std::error_code linked;
    fs::create_hard_link(headless_binary(), binary_copy, linked);
    // Any link error leads to the copy, including a file left by an earlier run with the same
    // process id, which is why overwriting is allowed.
    if (linked) fs::copy_file(headless_binary(), binary_copy, fs::copy_options::overwrite_existing);
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      // Set after the fork, so the test process keeps its own environment while the program finds
      // its folders under home_.
      setenv("HOME", home_.c_str(), 1);
      setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
      std::string binary = binary_copy.string();
      execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      // Reached only if the exec failed. Leaving with _exit skips the exit handlers and buffers
      // inherited from the test process; the parent then reads the end of the pipe and an empty
      // first line.
      _exit(127);
    }
    // The parent has to give up its copy of the write end, or the read below would never see the
    // end of the pipe when the child dies early.
    close(out[1]);
    // The first line, read byte by byte so nothing after it is consumed.
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') first_line += c;
    // Kept open for the life of the process: with no reader left, a later write by the program to
    // its standard output would raise SIGPIPE.
    stdout_fd_ = out[0];
    std::smatch m;
    // The whole line must match, with a token of 64 lowercase hex digits. A line for port 40123
    // gives port 40123 and the token after "token="; anything else leaves port at 0.
    static const std::regex url(R"(^KAVRIN_URL=http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})$)");
    if (std::regex_match(first_line, m, url)) {
      port = std::stoi(m[1]);
      token = m[2];
    }
  }
  ~HeadlessProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      // Waiting comes before the folder is removed, so the program cannot still be writing into
      // it, and no zombie stays behind.
      waitpid(pid_, &status, 0);
    }
    if (stdout_fd_ >= 0) close(stdout_fd_);
    fs::remove_all(home_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // Signal 0 also succeeds for a child that has exited but was not waited for, so waitpid decides:
  // with WNOHANG it returns 0 while the child still runs.
  bool alive() const { return pid_ > 0 && kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // A line of /proc/<pid>/status ("Threads", "VmRSS") as a number.
  long status_field(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      // A line looks like "Threads:", a tab and "12". The number starts after the colon, stol
      // skips the tab, and it stops before a unit such as kB.
      if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
  }

  std::string first_line;
  int port = 0;
  std::string token;

 private:
  fs::path home_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
};

// A status of 0 means that no answer came, for example because the connection was refused or the
// time ran out.
struct HttpResponse {
  long status = 0;
  std::string body;
  std::string headers;
};

// Takes body pieces and header lines alike, as out is whichever string was registered. libcurl
// ends the transfer when the returned count differs from what it passed in.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Sends one request on a connection of its own. A null body makes it a GET; any other body, even
// an empty one, makes it a POST.
HttpResponse request(const std::string& url, const std::vector<std::string>& headers, const std::string* body) {
  HttpResponse response;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // Bypasses any proxy set in the environment, which could not reach this loopback port.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  if (body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    // With the size given, libcurl does not stop at a NUL. It keeps only the pointer to the body,
    // so the caller's string must live until the transfer is over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return response;
}

// A raw connection, for requests no client library would send.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves fd_ at -1, which connected() reports and the destructor skips.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  // The source is left with -1, so a descriptor is closed once even when a growing vector moves
  // its connections.
  RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  bool connected() const { return fd_ >= 0; }
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // The peer may already have closed, and MSG_NOSIGNAL turns the SIGPIPE that would end the
      // test process into an error return. A send may take just part of the bytes, hence the loop.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // True when the peer closes (or resets) within `wait_ms`, whatever it sent first.
  bool closed_by_peer(int wait_ms) {
    char buf[4096];
    // The wait applies to each poll, not to the whole call. With 0 it looks only at what has
    // already happened.
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, wait_ms) > 0) {
      if (recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }
  // What arrives until the peer closes, `wait_ms` passes without a byte, or
  // `until` has arrived. A stream that keeps sending (an event stream's
  // keep-alives) ends at the latter, or after 30 s in all.
  std::string receive(int wait_ms = 5000, std::string_view until = {}) {
    std::string out;
    char buf[4096];
    pollfd p{fd_, POLLIN, 0};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (poll(&p, 1, wait_ms) > 0) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      // The search covers everything received so far, so a marker split across two reads is still
      // found.
      if (!until.empty() && out.find(until) != std::string::npos) break;
      if (std::chrono::steady_clock::now() > give_up) break;
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// The tests share one program, started before the first and stopped after the last, so windows a
// test opens stay open for later tests unless it closes them.
class HeadlessTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { process = new HeadlessProcess(); }
  static void TearDownTestSuite() {
    delete process;
    process = nullptr;
  }
  // A fatal failure here keeps the test body from running against port 0, and the message shows
  // what the program printed instead of its address.
  void SetUp() override { ASSERT_NE(process->port, 0) << "first line: " << process->first_line; }

  // The name goes into the address as it stands, so a command with a bar in it must be written
  // with %7C. Set with_token to false to send no token, or one of the test's own through headers.
  HttpResponse ipc(const std::string& name, const std::string& body, std::vector<std::string> headers = {},
                   bool with_token = true) {
    if (with_token) headers.push_back("X-Kavrin-Token: " + process->token);
    headers.push_back("Content-Type: application/json");
    return request(process->base() + "/ipc/" + name, headers, &body);
  }

  static HeadlessProcess* process;
};
HeadlessProcess* HeadlessTransportTest::process = nullptr;

TEST_F(HeadlessTransportTest, AnswersCommandsAndRefusals) {
  auto unknown = ipc("open_security", "{}");
  // A refused command is still an HTTP success: the refusal is in the body under "err". Other
  // status codes are for requests turned away before any command is looked up.
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, R"({"err":"Command open_security not found"})");
  EXPECT_EQ(ipc("plugin:log%7Clog", "{}").body, R"({"err":"Command plugin:log|log not allowed by ACL"})");
  EXPECT_EQ(ipc("plugin:window%7Cdestroy", "{}").body,
            R"({"err":"Command plugin:window|destroy not allowed by ACL"})");
  EXPECT_EQ(ipc("plugin:event%7Clisten", "{}", {"X-Kavrin-Window: settings2"}).body,
            R"({"err":"Command plugin:event|listen not allowed by ACL"})");
  EXPECT_EQ(ipc("plugin:fs%7Cread_text_file", R"({"path":"/etc/hostname"})").body,
            R"({"err":"forbidden path: /etc/hostname"})");
  EXPECT_EQ(ipc("plugin:app%7Cversion", "{}").body, R"({"ok":"0.5.1"})");
  // The body is cut-off JSON, and even that must not turn into an HTTP error.
  EXPECT_EQ(ipc("open_security", "{").status, 200);
}

TEST_F(HeadlessTransportTest, WrongOrMissingTokenIsRefusedAndRunsNothing) {
  // The wrong token has the right length and alphabet, so it can be refused for its value alone.
  auto wrong = ipc("plugin:event%7Cemit", R"({"event":"x"})", {"X-Kavrin-Token: " + std::string(64, '0')}, false);
  EXPECT_EQ(wrong.status, 403);
  auto missing = ipc("open_security", "{}", {}, false);
  EXPECT_EQ(missing.status, 403);
  EXPECT_EQ(request(process->base() + "/events?token=nope", {}, nullptr).status, 403);
  // The event stream takes the token as a header only, as commands do.
  EXPECT_EQ(request(process->base() + "/events?token=" + process->token, {}, nullptr).status, 403);
  // %65 is the letter e, so this address is /events in another spelling and must not get past the
  // token check.
  EXPECT_EQ(request(process->base() + "/%65vents?window=x", {"X-Kavrin-Token: nope"}, nullptr).status, 403);
}

TEST_F(HeadlessTransportTest, ForeignHostOrOriginIsRefused) {
  std::string host = "127.0.0.1:" + std::to_string(process->port);
  EXPECT_EQ(ipc("open_security", "{}", {"Origin: http://evil.example"}).status, 403);
  // Browsers send the origin "null" for pages without one of their own, such as sandboxed frames,
  // so it must not pass for a missing header.
  EXPECT_EQ(ipc("open_security", "{}", {"Origin: null"}).status, 403);
  // A Host header in the list replaces the one libcurl would send, so the request reaches loopback
  // under a foreign name.
  EXPECT_EQ(ipc("open_security", "{}", {"Host: evil.example:" + std::to_string(process->port)}).status, 403);
  EXPECT_EQ(request(process->base() + "/", {"Host: rebind.example"}, nullptr).status, 403);
  // The program's own origin is accepted, so the refusals above are not caused by the mere
  // presence of the header.
  EXPECT_EQ(ipc("open_security", "{}", {"Origin: http://" + host}).status, 200);
}

TEST_F(HeadlessTransportTest, ServesThePagesWithoutATokenAndNeverSetsACookie) {
  auto page = request(process->base() + "/settings", {}, nullptr);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.headers.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(page.body.find("id=\"app\""), std::string::npos);
  // The entry address is the page itself: the page takes the token from it.
  auto entry = request(process->base() + "/?token=" + process->token + "&window=true", {}, nullptr);
  EXPECT_EQ(entry.status, 200);
  EXPECT_NE(entry.body.find("id=\"app\""), std::string::npos);
  // Neither a cookie nor a redirect may come back from the entry address.
  EXPECT_EQ(entry.headers.find("Set-Cookie"), std::string::npos) << entry.headers;
  EXPECT_EQ(entry.headers.find("Location"), std::string::npos) << entry.headers;
  EXPECT_NE(entry.headers.find("Referrer-Policy: no-referrer"), std::string::npos) << entry.headers;
}

TEST_F(HeadlessTransportTest, AWindowLabelIsTakenUntilItsWindowCloses) {
  const std::string create = R"({"options":{"label":"history-detail","url":"/history-detail"}})";
  EXPECT_EQ(ipc("plugin:webview%7Ccreate_webview_window", create).body, R"({"ok":null})");
  EXPECT_EQ(ipc("plugin:webview%7Ccreate_webview_window", create).body,
            R"({"err":"a window with label `history-detail` already exists"})");
  EXPECT_NE(ipc("plugin:window%7Cget_all_windows", "{}").body.find("history-detail"), std::string::npos);
  // The body is empty, so the window to close is the one named in the header, the caller's own.
  // This frees the label for the next create.
  EXPECT_EQ(ipc("plugin:window%7Cclose", "{}", {"X-Kavrin-Window: history-detail"}).body, R"({"ok":null})");
  EXPECT_EQ(ipc("plugin:webview%7Ccreate_webview_window", create).body, R"({"ok":null})");
  // This time the label in the body names the window. Closing it also matters for the event test
  // further down, whose search for "history" would otherwise match "history-detail".
  EXPECT_EQ(ipc("plugin:window%7Cclose", R"({"label":"history-detail"})").body, R"({"ok":null})");
}

// Reads an event stream until `count` events arrived.
struct StreamReader {
  std::string text;
  size_t wanted = 0;
  // Static because libcurl takes a plain function; the reader arrives through the user pointer.
  static size_t on_data(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<StreamReader*>(self_ptr);
    self->text.append(data, size * count);
    size_t events = 0;
    // Counts over the whole text on each call, so an event split across two pieces is counted once
    // it is complete enough to show its "data: ".
    for (size_t pos = 0; (pos = self->text.find("data: ", pos)) != std::string::npos; ++pos) ++events;
    // An event stream has no end of its own. Returning 0 for a piece that holds data makes libcurl
    // stop, so the transfer ends after the last wanted event. That piece was already added to
    // text.
    return events >= self->wanted ? 0 : size * count;
  }
};

TEST_F(HeadlessTransportTest, EventsReachTheirWindowsInEmissionOrder) {
  constexpr int kEvents = 30;
  StreamReader reader;
  reader.wanted = kEvents;
  // The transfer blocks until the events are in, so it needs its own thread. The reader belongs to
  // that thread until the join.
  std::thread stream([&] {
    CURL* curl = curl_easy_init();
    std::string url = process->base() + "/events?window=history";
    const std::string token = "X-Kavrin-Token: " + process->token;
    curl_slist* headers = curl_slist_append(nullptr, token.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, StreamReader::on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reader);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
  });
  // Wait until the stream is open: its window then shows among the windows.
  for (int i = 0; i < 400; ++i) {
    if (ipc("plugin:window%7Cget_all_windows", "{}").body.find("history") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Addressed to another window, this event must not show up in the stream; the exact comparison
  // at the end would catch it.
  EXPECT_EQ(ipc("plugin:event%7Cemit_to", R"({"target":"import","event":"elsewhere","payload":1})").body,
            R"({"ok":null})");
  for (int i = 0; i < kEvents; ++i) {
    std::string body = R"({"event":"kav-theme-update","payload":{"n":)" + std::to_string(i) + "}}";
    // Each call is answered before the next is sent, so the order of emission is known.
    ASSERT_EQ(ipc("plugin:event%7Cemit", body, {"X-Kavrin-Window: settings"}).body, R"({"ok":null})");
  }
  stream.join();
  std::string expected;
  for (int i = 0; i < kEvents; ++i) {
    expected += R"(data: {"event":"kav-theme-update","payload":{"n":)" + std::to_string(i) + "}}\n\n";
  }
  // Compares the entire stream, so a lost, repeated, reordered or foreign event fails alike.
  EXPECT_EQ(reader.text, ": connected\n\n" + expected);
}

TEST_F(HeadlessTransportTest, BodiesAreJudgedOnTheHeadBeforeAnyByteOfThemIsRead) {
  // Only the head is sent: an answer can come only from judging the head.
  auto answer = [&](const std::string& head) {
    RawConnection c(process->port);
    // The extra line break is the blank line that ends the head. The announced body never follows,
    // so a server waiting for it would send nothing before receive() gives up.
    EXPECT_TRUE(c.send_all(head + "\r\n"));
    return c.receive();
  };
  const std::string host = "Host: " + process->host() + "\r\n";
  const std::string token = "X-Kavrin-Token: " + process->token + "\r\n";
  // The length is 1 GiB, above the 64 MiB limit, yet the answer is 403 and not 413: the token is
  // judged before the size.
  std::string no_token = answer("POST /ipc/open_security HTTP/1.1\r\n" + host + "Content-Length: 1073741824\r\n");
  EXPECT_TRUE(no_token.starts_with("HTTP/1.1 403 ")) << no_token;
  EXPECT_NE(no_token.find("missing or wrong token"), std::string::npos);
  std::string foreign = answer("POST /ipc/open_security HTTP/1.1\r\nHost: evil.example\r\n" + token +
                               "Content-Length: 1073741824\r\n");
  EXPECT_TRUE(foreign.starts_with("HTTP/1.1 403 ")) << foreign;
  // 4294967296 is 2 to the power of 32, which would become 0 in a 32-bit count and slip under the
  // limit.
  std::string too_big =
      answer("POST /ipc/open_security HTTP/1.1\r\n" + host + token + "Content-Length: 4294967296\r\n");
  EXPECT_TRUE(too_big.starts_with("HTTP/1.1 413 ")) << too_big;
  EXPECT_NE(too_big.find("exceeds the limit of 64 MiB"), std::string::npos) << too_big;
  // A GET may not carry a body at all here: 10 bytes are far below the limit and are still
  // refused.
  EXPECT_TRUE(answer("GET / HTTP/1.1\r\n" + host + "Content-Length: 10\r\n").starts_with("HTTP/1.1 413 "));
  EXPECT_TRUE(answer("POST /ipc/open_security HTTP/1.1\r\n" + host + token + "Transfer-Encoding: chunked\r\n")
                  .starts_with("HTTP/1.1 411 "));
  // Without a declared length the body would be read to the connection's end.
  for (std::string head : {"POST /ipc/open_security HTTP/1.1\r\n" + host + token, "POST / HTTP/1.1\r\n" + host,
                           "PUT /events HTTP/1.1\r\n" + host, "DELETE /x HTTP/1.1\r\n" + host}) {
    std::string reply = answer(head);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 411 ")) << head << reply;
  }
  // Both copies of the token are right, but a header given twice is refused.
  EXPECT_TRUE(answer("POST /ipc/open_security HTTP/1.1\r\n" + host + token + token + "Content-Length: 2\r\n")
                  .starts_with("HTTP/1.1 403 "));
  // A body within the limit still arrives whole.
  std::string big(8 << 20, 'x');
  // The body is 8 MiB and two quotes, a valid JSON string, so the ordinary answer for an unknown
  // command shows that it was read and accepted.
  EXPECT_EQ(ipc("open_security", "\"" + big + "\"").body, R"({"err":"Command open_security not found"})");
}

TEST_F(HeadlessTransportTest, AHeaderFloodIsRefused) {
  RawConnection c(process->port);
  std::string head = "GET / HTTP/1.1\r\nHost: " + process->host() + "\r\n";
  const std::string pad(8000, 'a');
  bool sent = c.send_all(head);
  // Up to about 16 MB of header lines. Sending stops as soon as it fails, since the server may
  // close before it has taken them all.
  for (int i = 0; i < 2000 && sent; ++i) sent = c.send_all("X-Pad-" + std::to_string(i) + ": " + pad + "\r\n");
  std::string reply = c.receive();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 ")) << reply.substr(0, 200);
  // The refusal ends one connection; the program goes on serving others.
  EXPECT_EQ(request(process->base() + "/", {}, nullptr).status, 200);
}

TEST_F(HeadlessTransportTest, AddressesThatNameAnotherHostAreNeverSentBack) {
  // No redirect at all: such an address is answered with our page.
  for (std::string target : {"//evil.com/?token=x", "/\\evil.com/?token=x", "///evil.com?token=x"}) {
    RawConnection c(process->port);
    ASSERT_TRUE(c.send_all("GET " + target + " HTTP/1.1\r\nHost: " + process->host() + "\r\n\r\n"));
    std::string reply = c.receive(2000);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << target << ": " << reply.substr(0, 200);
    EXPECT_EQ(reply.find("Location"), std::string::npos) << target;
  }
}

TEST_F(HeadlessTransportTest, PagesAndAnswersCarryTheContentPolicy) {
  // The three replies take different paths: a page, a command's answer, and a GET without a token
  // on a command address. The policy headers must be on all of them.
  for (const auto& reply : {request(process->base() + "/settings", {}, nullptr), ipc("open_security", "{}"),
                            request(process->base() + "/ipc/x", {}, nullptr)}) {
    EXPECT_NE(reply.headers.find("Content-Security-Policy: default-src 'self'; script-src 'self';"),
              std::string::npos)
        << reply.headers;
    EXPECT_NE(reply.headers.find("frame-ancestors 'self'"), std::string::npos);
    EXPECT_NE(reply.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
  }
}

TEST(HeadlessConnectionFlood, HalfOpenConnectionsGiveWayToCallersWithTheToken) {
  // Has its own process, because the flood and the count of threads would disturb, and be
  // disturbed by, the tests that share one.
  HeadlessProcess flooded("kavrin-headless-flood");
  ASSERT_NE(flooded.port, 0) << flooded.first_line;
  const auto call = [&] {
    std::string body = "{}";
    return request(flooded.base() + "/ipc/plugin:app%7Cversion",
                   {"X-Kavrin-Token: " + flooded.token, "Content-Type: application/json"}, &body);
  };
  // An event stream, as the page keeps open: it serves the token, so it stays.
  RawConnection stream(flooded.port);
  ASSERT_TRUE(stream.send_all("GET /events?window=main HTTP/1.1\r\nHost: " + flooded.host() +
                              "\r\nX-Kavrin-Token: " + flooded.token + "\r\n\r\n"));
  // Waits for the greeting, so the stream is established before the flood begins.
  EXPECT_NE(stream.receive(5000, ": connected").find(": connected"), std::string::npos);

  constexpr int kConnections = 400;  // far over the cap, each one byte of a head
  std::vector<RawConnection> flood;
  for (int i = 0; i < kConnections; ++i) {
    flood.emplace_back(flooded.port);
    ASSERT_TRUE(flood.back().connected());
    flood.back().send_all("G");
  }
  // Every call with the token is answered while the flood holds on. Until the
  // dropped connections have ended, one may be turned away as busy; the page
  // then sends it again after growing pauses (5 times, 50 ms more each), and so
  // does this caller.
  const auto call_as_the_page_does = [&] {
    auto answer = call();
    // The pauses are 50, 100, 150, 200 and 250 ms, 750 ms in all. Any status other than 503 is
    // returned at once, so a real refusal is not retried away.
    for (int retry = 0; retry < 5 && answer.status == 503; ++retry) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50 * (retry + 1)));
      answer = call();
    }
    return answer;
  };
  for (int i = 0; i < 10; ++i) {
    auto answer = call_as_the_page_does();
    EXPECT_EQ(answer.status, 200) << i;
    EXPECT_EQ(answer.body, R"({"ok":"0.5.1"})");
  }
  EXPECT_TRUE(flooded.alive());
  // Far fewer threads than connections: the cap and the room for drops (160)
  // and the app's own, plus, on a loaded machine, workers still winding down.
  EXPECT_LT(flooded.status_field("Threads"), 320);
  // The oldest were dropped first, to make room for the later ones...
  int dropped_early = 0;
  // A wait of 0 counts just the connections that are closed by now, so those that run out of time
  // later do not help the count.
  for (int i = 0; i < 100; ++i) dropped_early += flood[static_cast<size_t>(i)].closed_by_peer(0) ? 1 : 0;
  // A few of the first 100 may still be open, so the test does not ask for all of them.
  EXPECT_GT(dropped_early, 90);
  // ...and none may hold its slot longer than the head's short time.
  for (int i = kConnections - 20; i < kConnections; ++i) {
    // The last 20 connections are the newest, so it is their time limit, not the making of room,
    // that has to close them.
    EXPECT_TRUE(flood[static_cast<size_t>(i)].closed_by_peer(5000)) << i;
  }
  // The event stream lived through it all.
  EXPECT_NE(stream.receive(2500, ": keep-alive").find(": keep-alive"), std::string::npos);
  // Closes the remaining sockets on our side; a page must still be served after that.
  flood.clear();
  EXPECT_EQ(request(flooded.base() + "/settings", {}, nullptr).status, 200);
}

}  // namespace
}  // namespace kavrin
