// kavrin-headless over real HTTP on loopback: the binary beside kavrin_tests.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "models/json_writer.hpp"

namespace kavrin {
namespace {

namespace fs = std::filesystem;

fs::path headless_binary() { return fs::read_symlink("/proc/self/exe").parent_path() / "kavrin-headless"; }

class HeadlessProcess {
 public:
  HeadlessProcess() {
    home_ = fs::temp_directory_path() / ("kavrin-headless-" + std::to_string(getpid()));
    fs::create_directories(home_);
    // The core keeps its settings beside its executable when that folder is
    // writable, so the run starts it from its own folder (a link, or a copy
    // across file systems).
    const fs::path binary_copy = home_ / "kavrin-headless";
    std::error_code linked;
    fs::create_hard_link(headless_binary(), binary_copy, linked);
    if (linked) fs::copy_file(headless_binary(), binary_copy, fs::copy_options::overwrite_existing);
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      setenv("HOME", home_.c_str(), 1);
      setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
      std::string binary = binary_copy.string();
      execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // The first line, read byte by byte so nothing after it is consumed.
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') first_line += c;
    stdout_fd_ = out[0];
    std::smatch m;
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
      waitpid(pid_, &status, 0);
    }
    if (stdout_fd_ >= 0) close(stdout_fd_);
    fs::remove_all(home_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::string first_line;
  int port = 0;
  std::string token;

 private:
  fs::path home_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string headers;
};

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

HttpResponse request(const std::string& url, const std::vector<std::string>& headers, const std::string* body) {
  HttpResponse response;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  if (body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return response;
}

class HeadlessTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { process = new HeadlessProcess(); }
  static void TearDownTestSuite() {
    delete process;
    process = nullptr;
  }
  void SetUp() override { ASSERT_NE(process->port, 0) << "first line: " << process->first_line; }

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
  EXPECT_EQ(ipc("open_security", "{").status, 200);
}

TEST_F(HeadlessTransportTest, WrongOrMissingTokenIsRefusedAndRunsNothing) {
  auto wrong = ipc("plugin:event%7Cemit", R"({"event":"x"})", {"X-Kavrin-Token: " + std::string(64, '0')}, false);
  EXPECT_EQ(wrong.status, 403);
  auto missing = ipc("open_security", "{}", {}, false);
  EXPECT_EQ(missing.status, 403);
  EXPECT_EQ(request(process->base() + "/events?token=nope", {}, nullptr).status, 403);
}

TEST_F(HeadlessTransportTest, ForeignHostOrOriginIsRefused) {
  std::string host = "127.0.0.1:" + std::to_string(process->port);
  EXPECT_EQ(ipc("open_security", "{}", {"Origin: http://evil.example"}).status, 403);
  EXPECT_EQ(ipc("open_security", "{}", {"Origin: null"}).status, 403);
  EXPECT_EQ(ipc("open_security", "{}", {"Host: evil.example:" + std::to_string(process->port)}).status, 403);
  EXPECT_EQ(request(process->base() + "/", {"Host: rebind.example"}, nullptr).status, 403);
  EXPECT_EQ(ipc("open_security", "{}", {"Origin: http://" + host}).status, 200);
}

TEST_F(HeadlessTransportTest, ServesThePagesAndMovesTheTokenIntoACookie) {
  auto page = request(process->base() + "/settings", {}, nullptr);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.headers.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(page.body.find("id=\"app\""), std::string::npos);
  auto entry = request(process->base() + "/?token=" + process->token + "&window=true", {}, nullptr);
  EXPECT_EQ(entry.status, 302);
  EXPECT_NE(entry.headers.find("Set-Cookie: kavrin_token=" + process->token), std::string::npos);
  EXPECT_NE(entry.headers.find("Location: /?window=true"), std::string::npos);
}

TEST_F(HeadlessTransportTest, AWindowLabelIsTakenUntilItsWindowCloses) {
  const std::string create = R"({"options":{"label":"history-detail","url":"/history-detail"}})";
  EXPECT_EQ(ipc("plugin:webview%7Ccreate_webview_window", create).body, R"({"ok":null})");
  EXPECT_EQ(ipc("plugin:webview%7Ccreate_webview_window", create).body,
            R"({"err":"a webview with label `history-detail` already exists"})");
  EXPECT_NE(ipc("plugin:window%7Cget_all_windows", "{}").body.find("history-detail"), std::string::npos);
  EXPECT_EQ(ipc("plugin:window%7Cclose", "{}", {"X-Kavrin-Window: history-detail"}).body, R"({"ok":null})");
  EXPECT_EQ(ipc("plugin:webview%7Ccreate_webview_window", create).body, R"({"ok":null})");
  EXPECT_EQ(ipc("plugin:window%7Cclose", R"({"label":"history-detail"})").body, R"({"ok":null})");
}

// Reads an event stream until `count` events arrived.
struct StreamReader {
  std::string text;
  size_t wanted = 0;
  static size_t on_data(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<StreamReader*>(self_ptr);
    self->text.append(data, size * count);
    size_t events = 0;
    for (size_t pos = 0; (pos = self->text.find("data: ", pos)) != std::string::npos; ++pos) ++events;
    return events >= self->wanted ? 0 : size * count;
  }
};

TEST_F(HeadlessTransportTest, EventsReachTheirWindowsInEmissionOrder) {
  constexpr int kEvents = 30;
  StreamReader reader;
  reader.wanted = kEvents;
  std::thread stream([&] {
    CURL* curl = curl_easy_init();
    std::string url = process->base() + "/events?token=" + process->token + "&window=history";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, StreamReader::on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reader);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  });
  // Wait until the stream is open: its window then shows among the windows.
  for (int i = 0; i < 400; ++i) {
    if (ipc("plugin:window%7Cget_all_windows", "{}").body.find("history") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ipc("plugin:event%7Cemit_to", R"({"target":"import","event":"elsewhere","payload":1})").body,
            R"({"ok":null})");
  for (int i = 0; i < kEvents; ++i) {
    std::string body = R"({"event":"kav-theme-update","payload":{"n":)" + std::to_string(i) + "}}";
    ASSERT_EQ(ipc("plugin:event%7Cemit", body, {"X-Kavrin-Window: settings"}).body, R"({"ok":null})");
  }
  stream.join();
  std::string expected;
  for (int i = 0; i < kEvents; ++i) {
    expected += R"(data: {"event":"kav-theme-update","payload":{"n":)" + std::to_string(i) + "}}\n\n";
  }
  EXPECT_EQ(reader.text, ": connected\n\n" + expected);
}

}  // namespace
}  // namespace kavrin
