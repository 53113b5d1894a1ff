#pragma once
// Result<T>: the value of a fallible operation or a human-readable error text.
// Every fallible operation returns one; exceptions never cross module borders.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kavrin {

struct Error {
  std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(state_).message; }
  // Moves the error out, to hand it on as the result of another operation.
  Error take_error() && { return std::get<1>(std::move(state_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const std::string& error() const { return error_->message; }
  Error take_error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace kavrin

// Hands an error of `expr` up to the caller; otherwise binds its value to `name`.
#define KAVRIN_TRY(name, expr)                                    \
  auto name##_result_ = (expr);                                   \
  if (!name##_result_.ok()) return std::move(name##_result_).take_error(); \
  auto name = std::move(name##_result_).value()

// Hands an error of a Status-returning `expr` up to the caller.
#define KAVRIN_CHECK(expr)                                   \
  do {                                                       \
    auto kavrin_status_ = (expr);                            \
    if (!kavrin_status_.ok()) return std::move(kavrin_status_).take_error(); \
  } while (0)
