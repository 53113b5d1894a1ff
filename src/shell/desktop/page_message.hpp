#pragma once
// The text a page posts to the core: {"cmd": name, "args": object}, with
// "stream": true where a large answer should be read as a stream, and
// "rowFrames": true where a result set in it should come as row frames.

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "models/json_text.hpp"

namespace kavrin::shell {

inline constexpr std::string_view kInvalidPageMessage =
    "invalid IPC message: expected {\"cmd\": name, \"args\": object}";

struct PageMessage {
  std::string name;
  Json args;  // absent or null arguments read as an empty object
  bool stream = false;
  bool row_frames = false;
};

Result<PageMessage> parse_page_message(std::string_view text);

}  // namespace kavrin::shell
