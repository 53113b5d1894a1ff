#pragma once
// The answer of a call: a compact JSON text or the rejection text. A large
// answer (a statement's rows) is held as its value, or as the statement that
// is still reading it, and written only when the transport asks for it,
// straight into the transport's own buffer: pieces of an HTTP body or of a
// reply stream, or the one text a web view reply takes.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/result.hpp"
#include "models/record_io.hpp"
#include "models/row_frames.hpp"

namespace kavrin::commands {

class Reply {
 public:
  // How an answer is written: as JSON, or, for a result set whose reader
  // asked for them, as row frames (models/row_frames.hpp).
  enum class Form { Json, RowFrames };

  Reply(std::string text) : state_(std::in_place_index<0>, std::move(text)) {}  // NOLINT: implicit by design
  Reply(const char* text) : state_(std::in_place_index<0>, text) {}            // NOLINT
  Reply(Error error) : state_(std::in_place_index<1>, std::move(error)) {}     // NOLINT
  Reply(Result<std::string> r) : Reply(r.ok() ? Reply(std::move(r).value()) : Reply(std::move(r).take_error())) {}  // NOLINT

  // The compact JSON of `value`, written when it is first needed.
  template <class T>
  static Reply deferred(std::shared_ptr<const T> value) {
    Reply r{std::string()};
    r.source_ = std::const_pointer_cast<T>(std::move(value));
    r.write_ = [](void* v, JsonWriter& w) -> Status {
      Codec<T>::write(w, *static_cast<const T*>(v));
      return {};
    };
    if constexpr (std::is_same_v<T, QueryResult>) {
      r.write_frames_ = [](void* v, RowFrameWriter& out) -> Status {
        write_row_frames(out, *static_cast<const QueryResult*>(v));
        return {};
      };
    }
    return r;
  }

  // A value that `source->write(JsonWriter&)` writes while it is still being
  // made (the rows of a statement that runs). The writing may fail after
  // some of the text went out: the failure is then the answer.
  template <class T>
  static Reply streamed(std::shared_ptr<T> source) {
    Reply r{std::string()};
    r.source_ = std::move(source);
    r.write_ = [](void* v, JsonWriter& w) -> Status { return static_cast<T*>(v)->write(w); };
    if constexpr (requires(T& t, RowFrameWriter& out) { t.write_frames(out); }) {
      r.write_frames_ = [](void* v, RowFrameWriter& out) -> Status { return static_cast<T*>(v)->write_frames(out); };
    }
    return r;
  }

  // True for a reply that is ok so far: a streamed one may still fail while
  // it is written (see settle()).
  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  // True while the text of a deferred or streamed reply is not written yet.
  bool is_deferred() const { return write_ != nullptr; }

  // Writes the text of a deferred or streamed reply whole, on the calling
  // thread, so that ok() tells how it ended. For callers that need the whole
  // text rather than a stream of it.
  Reply& settle() {
    settle_now();
    return *this;
  }

  // The whole text of a reply that is ok; a deferred reply is written at the
  // first call (a streamed one should be settled first).
  const std::string& value() const {
    settle_now();
    return std::get<0>(state_);
  }
  const std::string* operator->() const { return &value(); }
  const std::string& operator*() const { return value(); }

  const std::string& error() const { return std::get<1>(state_).message; }
  Error take_error() && { return std::get<1>(std::move(state_)); }

  // Whether stream_answer() writes this reply in `form`.
  bool answers_in(Form form) const { return form == Form::Json || write_frames_ != nullptr; }

  // Writes the answer of an ok reply, {"ok":value}, to `sink` in pieces of
  // about `piece_bytes`; stops when the sink answers false. A streamed value
  // that fails after its start is closed and followed by the failure:
  // {"ok":value,"err":text}, which a reader takes as the error. A result set
  // asked for as row frames is written as those, a failure as its last frame.
  void stream_answer(const JsonWriter::Sink& sink, size_t piece_bytes, Form form = Form::Json) const {
    if (form == Form::RowFrames && write_frames_ != nullptr) {
      RowFrameWriter out(sink, piece_bytes);
      Status written = write_frames_(source_.get(), out);
      if (!written.ok()) out.failure(written.error());
      return;
    }
    if (write_ == nullptr) {
      std::string text = "{\"ok\":";
      text += std::get<0>(state_);
      text += '}';
      (void)sink(text);
      return;
    }
    if (!sink("{\"ok\":")) return;
    JsonWriter w(JsonWriter::Style::Compact);
    w.stream_to(sink, piece_bytes);
    Status written = write_(source_.get(), w);
    w.finish();
    if (w.stopped()) return;
    std::string tail;
    if (!written.ok()) {
      tail = ",\"err\":";
      append_json_string(tail, written.error());
    }
    tail += '}';
    (void)sink(tail);
  }

 private:
  void settle_now() const {
    if (write_ == nullptr) return;
    JsonWriter w(JsonWriter::Style::Compact);
    Status written = write_(source_.get(), w);
    write_ = nullptr;
    write_frames_ = nullptr;
    source_.reset();
    if (written.ok()) {
      std::get<0>(state_) = std::move(w).str();
    } else {
      state_.emplace<1>(std::move(written).take_error());
    }
  }

  mutable std::variant<std::string, Error> state_;
  mutable std::shared_ptr<void> source_;
  mutable Status (*write_)(void*, JsonWriter&) = nullptr;
  mutable Status (*write_frames_)(void*, RowFrameWriter&) = nullptr;
};

}  // namespace kavrin::commands
