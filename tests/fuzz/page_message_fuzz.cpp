// The text a page posts to the desktop core: either a call with a name and
// arguments that are never null, or the one refusal text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/json_writer.hpp"
#include "shell/desktop/page_message.hpp"

using namespace kavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = shell::parse_page_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message.ok()) {
    if (message.error() != shell::kInvalidPageMessage) __builtin_trap();
    return 0;
  }
  if (message->args.is_null()) __builtin_trap();
  // What was read posts again as the same call.
  JsonWriter w;
  w.begin_object();
  w.key("cmd");
  w.string(message->name);
  w.key("args");
  w.value(message->args);
  w.end_object();
  auto again = shell::parse_page_message(w.str());
  if (!again.ok() || again->name != message->name || again->args != message->args) __builtin_trap();
  return 0;
}
