/*
 * Turns the JSON text a page posts into a PageMessage, strict about the command name and lenient
 * about the flags: one of the wrong type keeps its default instead of failing the call.
 */
#include "shell/desktop/page_message.hpp"

namespace kavrin::shell {

Result<PageMessage> parse_page_message(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed.ok() || !parsed->is_object()) return make_error(std::string(kInvalidPageMessage));
  Json& message = parsed.value();
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return make_error(std::string(kInvalidPageMessage));
  PageMessage out{cmd->get<std::string>(), Json::object()};
  // The type is not checked: a list or a number passes through as it came.
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) out.args = std::move(*args);
  if (auto stream = message.find("stream"); stream != message.end() && stream->is_boolean()) {
    out.stream = stream->get<bool>();
  }
  if (auto frames = message.find("rowFrames"); frames != message.end() && frames->is_boolean()) {
    out.row_frames = frames->get<bool>();
  }
  return out;
}

}  // namespace kavrin::shell
