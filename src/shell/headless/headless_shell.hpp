#pragma once
// The core behind a loopback HTTP + server-sent-events transport, for browser
// tests and development. Binds 127.0.0.1 only; every call needs the random
// token of this run; requests naming another Host or Origin are refused.
//
//   GET  /<path>?token=T      the embedded pages (the token moves into a cookie)
//   POST /ipc/<name>          header X-Kavrin-Token: T, optional X-Kavrin-Window,
//                             body: the JSON arguments -> {"ok": v} or {"err": text}
//   GET  /events?window=L     header X-Kavrin-Token: T; events as {"event": name, "payload": value}
//   GET  /events?shared=1     the same for every window of a browser, each event
//                             naming its "target" window when it has one
//   GET  /events?window=L&page=P&presence=open|closed   a window of a shared stream is open
//                             (said every few seconds) or gone; answers 204

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/common_shell_operations.hpp"
#include "app/ipc_bridge.hpp"
#include "app/run.hpp"

namespace kavrin::http_transport {

struct HeadlessOptions {
  uint16_t port = 0;  // 0: any free port
};

class HeadlessShell final : public app::Shell, public app::WindowHost, public app::ShellOperations {
 public:
  explicit HeadlessShell(HeadlessOptions options);
  ~HeadlessShell() override;

  app::WindowHost& windows() override { return *this; }
  // Binds, prints "KAVRIN_URL=..." as the first line on stdout, runs setup,
  // then serves until the process is killed.
  Status run(const app::GeneratedContext& context, app::ShellCallbacks callbacks) override;
  // Secrets stay in this process's memory: test and development runs never
  // touch the user's keyring, and the files still carry null.
  std::shared_ptr<CredentialStore> credential_store() override;

  // WindowHost
  Status create_window(const app::WindowSpec& spec) override;
  std::vector<std::string> window_labels() const override;

  // ShellOperations
  commands::Reply call(std::string_view operation, const Json& args, std::string_view window) override;

  // A window's event stream opened (returns its id) or closed.
  uint64_t stream_opened(const std::string& label);
  void stream_closed(const std::string& label, uint64_t id);
  // The windows of a browser share one stream: each says itself, again and
  // again while it is open, that it is, and that it is gone as its page goes.
  // `page` names one page's life, so a late "open" of a page that said it
  // has gone changes nothing.
  void window_present(const std::string& label, const std::string& page, bool open);

 private:
  HeadlessOptions options_;
  const app::AppHandle* app_ = nullptr;
  mutable std::mutex windows_mutex_;
  // Open event streams by window label.
  std::map<std::string, std::set<uint64_t>> live_streams_;
  uint64_t next_stream_id_ = 1;
  // Windows of a shared stream: when they last said they are open, and which page did.
  struct Presence {
    std::chrono::steady_clock::time_point when;
    std::string page;
  };
  std::map<std::string, Presence> present_windows_;
  std::map<std::string, std::chrono::steady_clock::time_point> gone_pages_;
  // Windows created but whose page has not connected yet.
  std::map<std::string, std::chrono::steady_clock::time_point> pending_windows_;
  app::CommonShellOperations common_;
};

// 32 random bytes as hexadecimal.
Result<std::string> random_token();

}  // namespace kavrin::http_transport
