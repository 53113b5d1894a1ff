#pragma once
// Where the assistant sends its events: the desktop shell connects a sink that
// forwards them to every window. The payload is JSON text. A sink must not
// throw; a failed send is its own business and the work goes on.

#include <functional>
#include <string_view>

namespace kavrin::ai {

using EventSink = std::function<void(std::string_view event, std::string_view json_payload)>;

// Sends `text` as one JSON string.
void emit_text(const EventSink& sink, std::string_view event, std::string_view text);

}  // namespace kavrin::ai
