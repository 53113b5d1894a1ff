/*
 * Numbers each event and hands it to the subscribers in the order they subscribed; emit and
 * emit_to differ only in the target they set.
 */
#include "app/event_bus.hpp"

#include <algorithm>

namespace kavrin::app {

uint64_t EventBus::subscribe(Subscriber subscriber) {
  std::lock_guard lock(mutex_);
  uint64_t id = next_id_++;
  subscribers_.emplace_back(id, std::move(subscriber));
  return id;
}

void EventBus::unsubscribe(uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [id](const auto& s) { return s.first == id; });
}

void EventBus::emit(std::string name, Json payload) {
  deliver(Event{std::move(name), std::move(payload), std::nullopt, 0});
}

void EventBus::emit_to(std::string label, std::string name, Json payload) {
  deliver(Event{std::move(name), std::move(payload), std::move(label), 0});
}

void EventBus::deliver(Event event) {
  // Held during the callbacks, so a subscriber that calls back into the bus would lock the
  // non-recursive mutex twice.
  std::lock_guard lock(mutex_);
  event.sequence = next_sequence_++;
  for (const auto& [id, subscriber] : subscribers_) subscriber(event);
}

}  // namespace kavrin::app
