/*
 * Finds a command's argument by key in the call's JSON and words the refusal when it cannot be
 * had. Both failures of the lookup go through one formatter, so they start alike, with the key and
 * the command.
 */
#include "commands/argument_reader.hpp"

namespace kavrin::commands::detail {

Error invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  return make_error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause));
}

Result<const Json*> find_key(const CallContext& call, std::string_view key, bool required) {
  // A bytes payload has no keys, so even an optional argument is refused here.
  if (call.bytes_payload) {
    return invalid_args(key, call.command,
                        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    call.command, key));
  }
  if (call.args.is_object()) {
    auto it = call.args.find(key);
    // The pointer reaches into the call's own arguments and is valid only as long as they are. An
    // explicit null comes back as a pointer to a JSON null, not as a null pointer.
    if (it != call.args.end()) return &*it;
  }
  if (required) {
    return invalid_args(key, call.command, fmt::format("command {} missing required key {}", call.command, key));
  }
  return static_cast<const Json*>(nullptr);
}

}  // namespace kavrin::commands::detail
