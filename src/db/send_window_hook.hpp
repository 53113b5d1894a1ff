#pragma once
// A test seam for the server backends: runs on the worker after a statement's
// last stop check and its stop callback are in place, right before the
// statement goes to the server. A stop requested there sends a server-side
// cancel that finds nothing running yet; the backends must still end the
// statement. Unset (the normal case) it costs one atomic load.

#include <atomic>
#include <string_view>

namespace kavrin::db {

inline std::atomic<void (*)(std::string_view sql)> before_statement_send{nullptr};

inline void enter_send_window(std::string_view sql) {
  if (auto hook = before_statement_send.load(std::memory_order_acquire)) hook(sql);
}

}  // namespace kavrin::db
