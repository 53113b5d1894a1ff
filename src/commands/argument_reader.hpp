#pragma once
// How a command reads each of its parameters from one invocation. A handler's
// parameter type picks the kind:
//  - a JSON-readable type (text, records, lists, `Json`): the key is required;
//    null or the wrong kind is refused with the reader's text;
//  - std::optional<...>: absent and null both mean no value;
//  - JsonObject: a required JSON object of any members;
//  - Managed<T>: the registered object of type T, not read from the JSON;
//  - app::AppHandle, app::CallingWindow, runtime::AbortHandle,
//    std::stop_token: from the call.

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "app/app_handle.hpp"
#include "common/result.hpp"
#include "models/record_io.hpp"
#include "platform/runtime/task_pool.hpp"

namespace kavrin::commands {

// What one running call offers its parameters.
struct CallContext {
  std::string_view command;
  const Json& args;  // the arguments object (anything else reads as empty)
  bool bytes_payload = false;
  std::string_view window;
  const app::AppHandle& app;
  runtime::AbortHandle abort;
};

// A shared object from the state registry, borrowed for the call.
template <class T>
class Managed {
 public:
  explicit Managed(std::shared_ptr<T> object) : object_(std::move(object)) {}
  T& operator*() const { return *object_; }
  T* operator->() const { return object_.get(); }
  T& get() const { return *object_; }

 private:
  std::shared_ptr<T> object_;
};

// Any JSON object, members by name (`pks`, `data`).
using JsonObject = std::unordered_map<std::string, Json>;

namespace detail {

Error invalid_args(std::string_view key, std::string_view command, std::string_view cause);

// The value under `key`; null when absent (and `required` is false).
Result<const Json*> find_key(const CallContext& call, std::string_view key, bool required);

template <class T>
struct is_managed : std::false_type {};
template <class T>
struct is_managed<Managed<T>> : std::true_type {};

}  // namespace detail

template <class T>
Result<T> read_argument(const CallContext& call, std::string_view key) {
  if constexpr (std::is_same_v<T, app::AppHandle>) {
    return call.app;
  } else if constexpr (std::is_same_v<T, app::CallingWindow>) {
    return app::CallingWindow{std::string(call.window)};
  } else if constexpr (std::is_same_v<T, runtime::AbortHandle>) {
    return call.abort;
  } else if constexpr (std::is_same_v<T, std::stop_token>) {
    return call.abort.token();
  } else if constexpr (detail::is_managed<T>::value) {
    using Object = std::remove_cvref_t<decltype(std::declval<T>().get())>;
    auto object = call.app.state().template try_get<Object>();
    if (!object) return make_error(fmt::format("state not managed for field `{}` on command `{}`", key, call.command));
    return T(std::move(object));
  } else if constexpr (std::is_same_v<T, JsonObject>) {
    KAVRIN_TRY(value, detail::find_key(call, key, true));
    if (!value->is_object()) {
      return detail::invalid_args(key, call.command,
                                  json_read::invalid_type(json_read::DomNode(value), "a map").message);
    }
    JsonObject members;
    for (auto it = value->begin(); it != value->end(); ++it) members[it.key()] = it.value();
    return members;
  } else {
    constexpr bool optional = json_read::is_optional<T>::value;
    KAVRIN_TRY(value, detail::find_key(call, key, !optional));
    if (value == nullptr) return T{};
    auto read = from_json_value<T>(*value);
    if (!read.ok()) return detail::invalid_args(key, call.command, read.error());
    return std::move(read).value();
  }
}

}  // namespace kavrin::commands
