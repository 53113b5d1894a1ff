#pragma once
// Template body of retry_transient.

#include <algorithm>
#include <thread>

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
      return make_error(std::string(kPoolTimedOutText));
    }
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, cap);
  }
}

}  // namespace kavrin
