#pragma once
// Runs a backend call on a thread of its own and waits for it at most a given
// time. When the time is up the call's stop token is triggered (the backend
// then cancels on the server or cuts its link) and the caller gets a clear
// error at once; the worker finishes on its own and its late result is
// dropped, or handed to `on_abandoned` so nothing it opened stays open.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/result.hpp"

namespace kavrin {

// "Kavrin stopped waiting after 25 seconds (connecting): the server had not answered."
std::string time_limit_text(std::string_view what, std::chrono::milliseconds limit);

template <class R>
R run_bounded(std::string_view what, std::chrono::milliseconds limit, std::function<R(std::stop_token)> call,
              std::function<void(R)> on_abandoned = {}) {
  struct State {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::optional<R> result;
    bool abandoned = false;
    std::function<void(R)> on_abandoned;
    std::stop_source stop;
  };
  auto state = std::make_shared<State>();
  state->on_abandoned = std::move(on_abandoned);
  std::thread([state, call = std::move(call)]() mutable {
    std::optional<R> outcome;
    try {
      outcome.emplace(call(state->stop.get_token()));
    } catch (const std::exception& e) {
      outcome.emplace(make_error(e.what()));
    } catch (...) {
      outcome.emplace(make_error("the request failed"));
    }
    std::unique_lock lock(state->mutex);
    if (state->abandoned) {
      lock.unlock();
      if (state->on_abandoned) state->on_abandoned(std::move(*outcome));
      return;
    }
    state->result = std::move(outcome);
    state->done_cv.notify_all();
  }).detach();

  std::unique_lock lock(state->mutex);
  if (state->done_cv.wait_for(lock, limit, [&] { return state->result.has_value(); })) return std::move(*state->result);
  state->abandoned = true;
  lock.unlock();
  state->stop.request_stop();
  return make_error(time_limit_text(what, limit));
}

}  // namespace kavrin
