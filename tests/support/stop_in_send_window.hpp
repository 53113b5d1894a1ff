#pragma once
// While in scope, requests `stop` from inside the send window of the statement
// whose text holds `marker`: after the backend's last stop check, before the
// statement reaches the server (db/send_window_hook.hpp).

#include <atomic>
#include <stop_token>
#include <string>
#include <string_view>

#include "db/send_window_hook.hpp"

namespace kavrin::testing {

class StopInSendWindow {
 public:
  StopInSendWindow(std::stop_source& stop, std::string marker) {
    target() = &stop;
    marker_text() = std::move(marker);
    hits() = 0;
    db::before_statement_send.store(&hook, std::memory_order_release);
  }
  ~StopInSendWindow() {
    db::before_statement_send.store(nullptr, std::memory_order_release);
    target() = nullptr;
  }
  StopInSendWindow(const StopInSendWindow&) = delete;
  StopInSendWindow& operator=(const StopInSendWindow&) = delete;

  // How many statements with the marker reached the window.
  int hit_count() const { return hits(); }

 private:
  static void hook(std::string_view sql) {
    if (sql.find(marker_text()) == std::string_view::npos) return;
    ++hits();
    target()->request_stop();
  }
  static std::stop_source*& target() {
    static std::stop_source* source = nullptr;
    return source;
  }
  static std::string& marker_text() {
    static std::string text;
    return text;
  }
  static std::atomic<int>& hits() {
    static std::atomic<int> n{0};
    return n;
  }
};

}  // namespace kavrin::testing
