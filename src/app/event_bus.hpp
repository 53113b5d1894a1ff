#pragma once
// Events from the core and from pages to the windows. Every emit is handed
// to every subscriber (a transport) under one lock, so each subscriber sees
// the events in the order they were emitted, whichever threads emitted them.
// Subscribers must only queue the event; delivery happens on their side.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "models/json_writer.hpp"

namespace kavrin::app {

struct Event {
  std::string name;
  Json payload;
  // The window label the event is for; none means every window.
  std::optional<std::string> target;
  uint64_t sequence = 0;
};

class EventBus {
 public:
  using Subscriber = std::function<void(const Event&)>;

  // Returns an id for unsubscribe.
  uint64_t subscribe(Subscriber subscriber);
  void unsubscribe(uint64_t id);

  void emit(std::string name, Json payload);
  void emit_to(std::string label, std::string name, Json payload);

 private:
  void deliver(Event event);

  std::mutex mutex_;
  uint64_t next_id_ = 1;
  uint64_t next_sequence_ = 1;
  std::vector<std::pair<uint64_t, Subscriber>> subscribers_;
};

}  // namespace kavrin::app
