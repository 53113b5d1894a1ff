#pragma once
// The handlers behind the command names. A handler is a plain function whose
// parameters are read in declared order by their kinds (argument_reader.hpp);
// it returns Result<T> (answered as T's compact JSON) or Status (answered as
// null). Registering one is one line:
//
//   table.add<&disconnect>("disconnect", "id", "dbManager");
//
// with one key per parameter: the JSON key, the manager's argument key, or the
// name of a parameter the call supplies ("app", "appHandle", "window", "abort").

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "commands/argument_reader.hpp"
#include "commands/command_names.hpp"
#include "commands/reply.hpp"
#include "models/records.hpp"

namespace kavrin::commands {

using Handler = std::function<Reply(const CallContext&)>;

namespace detail {

template <class R>
Reply to_reply(R&& result) {
  if constexpr (std::is_same_v<std::remove_cvref_t<R>, Reply>) {
    return std::move(result);  // made by the handler itself
  } else if (!result.ok()) {
    return std::move(result).take_error();
  } else if constexpr (std::is_same_v<std::remove_cvref_t<R>, Status>) {
    return std::string("null");
  } else if constexpr (std::is_same_v<std::remove_cvref_t<R>, Result<QueryResult>>) {
    // Rows are written by the transport, from the result itself.
    return Reply::deferred(std::make_shared<const QueryResult>(std::move(result).value()));
  } else {
    return to_json_compact(result.value());
  }
}

template <class F>
struct signature;
template <class R, class... P>
struct signature<R (*)(P...)> {
  using result = R;
  using params = std::tuple<std::remove_cvref_t<P>...>;
  static constexpr size_t arity = sizeof...(P);
};

template <auto Fn, size_t... I>
Reply call_with_arguments(const CallContext& call, const std::array<std::string_view, sizeof...(I)>& keys,
                          std::index_sequence<I...>) {
  using Params = typename signature<decltype(Fn)>::params;
  std::tuple<std::optional<std::tuple_element_t<I, Params>>...> values;
  std::optional<Error> failure;
  // Left to right; the first argument that cannot be read stops the reading.
  (
      [&] {
        if (failure) return;
        auto value = read_argument<std::tuple_element_t<I, Params>>(call, keys[I]);
        if (value.ok()) {
          std::get<I>(values).emplace(std::move(value).value());
        } else {
          failure = std::move(value).take_error();
        }
      }(),
      ...);
  if (failure) return std::move(*failure);
  return to_reply(Fn(std::move(*std::get<I>(values))...));
}

}  // namespace detail

class CommandTable {
 public:
  template <auto Fn, class... Keys>
  void add(std::string_view name, Keys... keys) {
    static_assert(sizeof...(Keys) == detail::signature<decltype(Fn)>::arity, "one key per handler parameter");
    if (!is_command_name(name)) {
      std::fprintf(stderr, "no command is named %.*s\n", static_cast<int>(name.size()), name.data());
      std::abort();
    }
    std::array<std::string_view, sizeof...(Keys)> key_list{std::string_view(keys)...};
    handlers_[std::string(name)] = [key_list](const CallContext& call) {
      return detail::call_with_arguments<Fn>(call, key_list, std::make_index_sequence<sizeof...(Keys)>{});
    };
  }

  // The handler of `name`, or null when none is registered yet.
  const Handler* find(std::string_view name) const {
    auto it = handlers_.find(std::string(name));
    return it == handlers_.end() ? nullptr : &it->second;
  }

  std::size_t size() const { return handlers_.size(); }

 private:
  std::unordered_map<std::string, Handler> handlers_;
};

// The table of every handler the application has; each area adds its own.
CommandTable build_command_table();

}  // namespace kavrin::commands
