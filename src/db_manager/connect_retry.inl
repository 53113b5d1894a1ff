#pragma once
// Template body of retry_transient.

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace kavrin {

template <class Attempt>
auto retry_transient(Attempt&& attempt, std::chrono::milliseconds timeout) -> decltype(attempt()) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  const auto deadline = start + timeout;
  const auto cap = duration_cast<milliseconds>(timeout) / 5;
  milliseconds wait{10};
  while (true) {
    auto result = attempt();
    if (result.ok() || !is_transient_connect_error(result.error())) return result;
    auto now = steady_clock::now();
    if (now + wait >= deadline) {
      std::this_thread::sleep_until(deadline);
      // The driver's reason tells a refused port from a server still starting.
      return make_error(fmt::format("{}: {}", kPoolTimedOutText, result.error()));
    }
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, cap);
  }
}

}  // namespace kavrin
