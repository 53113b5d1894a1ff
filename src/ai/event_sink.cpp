#include "ai/event_sink.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace kavrin::ai {

void emit_text(const EventSink& sink, std::string_view event, std::string_view text) {
  if (!sink) return;
  // Pieces are valid UTF-8 already (decoding replaces bad bytes); replace keeps dump from throwing.
  std::string payload = nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  sink(event, payload);
}

}  // namespace kavrin::ai
