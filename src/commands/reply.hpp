#pragma once
// The answer of a call: a compact JSON text or the rejection text. A large
// answer (a statement's rows) is held as its value and written only when the
// transport asks for it, straight into the transport's own buffer: pieces of
// an HTTP body, or the one text a web view reply takes.

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "common/result.hpp"
#include "models/record_io.hpp"

namespace kavrin::commands {

class Reply {
 public:
  Reply(std::string text) : state_(std::in_place_index<0>, std::move(text)) {}  // NOLINT: implicit by design
  Reply(const char* text) : state_(std::in_place_index<0>, text) {}            // NOLINT
  Reply(Error error) : state_(std::in_place_index<1>, std::move(error)) {}     // NOLINT
  Reply(Result<std::string> r) : Reply(r.ok() ? Reply(std::move(r).value()) : Reply(std::move(r).take_error())) {}  // NOLINT

  // The compact JSON of `value`, written when it is first needed.
  template <class T>
  static Reply deferred(std::shared_ptr<const T> value) {
    Reply r{std::string()};
    r.source_ = std::move(value);
    r.write_ = [](const void* v, JsonWriter& w) { Codec<T>::write(w, *static_cast<const T*>(v)); };
    return r;
  }

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  // True while the text of a deferred reply is not written yet.
  bool is_deferred() const { return write_ != nullptr; }

  // The whole text; a deferred reply is written at the first call, on the
  // calling thread (a reply has one owner at a time).
  const std::string& value() const {
    if (write_ != nullptr) {
      JsonWriter w(JsonWriter::Style::Compact);
      write_(source_.get(), w);
      std::get<0>(state_) = std::move(w).str();
      write_ = nullptr;
      source_.reset();
    }
    return std::get<0>(state_);
  }
  const std::string* operator->() const { return &value(); }
  const std::string& operator*() const { return value(); }

  const std::string& error() const { return std::get<1>(state_).message; }
  Error take_error() && { return std::get<1>(std::move(state_)); }

  // Writes the text to `sink` in pieces of about `piece_bytes`; stops when
  // the sink answers false. Needs ok().
  void stream(const JsonWriter::Sink& sink, size_t piece_bytes) const {
    if (write_ == nullptr) {
      (void)sink(std::get<0>(state_));
      return;
    }
    JsonWriter w(JsonWriter::Style::Compact);
    w.stream_to(sink, piece_bytes);
    write_(source_.get(), w);
    w.finish();
  }

 private:
  mutable std::variant<std::string, Error> state_;
  mutable std::shared_ptr<const void> source_;
  mutable void (*write_)(const void*, JsonWriter&) = nullptr;
};

}  // namespace kavrin::commands
