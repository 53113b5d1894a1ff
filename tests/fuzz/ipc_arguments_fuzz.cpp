// A page's call as the core receives it: the message text, then each argument
// read as every kind of parameter the commands declare. Reading either gives
// the value or a refusal text; a read value writes back as JSON that reads again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.hpp"
#include "commands/argument_reader.hpp"
#include "models/design_records.hpp"
#include "models/json_text.hpp"
#include "models/records.hpp"
#include "models/workspace_records.hpp"

using namespace kavrin;

namespace {

class NoWindows : public app::WindowHost {
 public:
  Status create_window(const app::WindowSpec&) override { return {}; }
  std::vector<std::string> window_labels() const override { return {}; }
};

template <class T>
void read_as(const commands::CallContext& call, std::string_view key) {
  auto value = commands::read_argument<T>(call, key);
  if (!value.ok()) {
    if (value.error().empty()) __builtin_trap();  // a refusal always says why
    return;
  }
  if constexpr (!std::is_same_v<T, commands::JsonObject>) {
    auto again = from_json_text<T>(to_json_compact(*value));
    if (!again.ok()) __builtin_trap();
  }
}

template <class... T>
void read_as_each(const commands::CallContext& call, std::string_view key) {
  (read_as<T>(call, key), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message.ok() || !message->is_object()) return 0;
  auto args_it = message->find("args");
  const Json args = args_it == message->end() ? Json::object() : *args_it;
  std::string command = "fuzz";
  if (auto cmd = message->find("cmd"); cmd != message->end() && cmd->is_string()) command = cmd->get<std::string>();

  static app::StateRegistry state;
  static app::EventBus events;
  static NoWindows windows;
  static const app::AppHandle handle(state, events, windows);
  const commands::CallContext call{command, args, false, "main", handle, {}};

  std::vector<std::string> keys = {"id"};  // absent keys are read too
  if (args.is_object())
    for (auto it = args.begin(); it != args.end(); ++it) keys.push_back(it.key());
  for (const auto& key : keys) {
    read_as_each<std::string, OptText, bool, uint16_t, uint64_t, std::optional<uint32_t>, std::optional<uint64_t>,
                 std::vector<std::string>, commands::JsonObject, Json>(call, key);
    read_as_each<ConnectionConfig, TableDefinition, ViewDefinition, RoutineDefinition, QueryResult, QueryHistoryEntry,
                 SessionState, ImportConfig, MultiSheetImportConfig, ExportConfig, AppSettings>(call, key);
  }
  return 0;
}
