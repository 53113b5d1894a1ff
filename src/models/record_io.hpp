/*
 * Converts records to and from JSON by choosing a Codec for each member's type at compile time.
 * Reading starts from JSON text or from a Json value; each is wrapped in a small view class with
 * the same interface, so one set of codecs serves both. A record's codec walks its field tuple and
 * calls the codec of each member, which may be another record, a list or an optional. Writing
 * walks the same tuple and sends keys and values to a JsonWriter. Failures travel back as a Status
 * whose message includes the position when the source was text.
 */
#pragma once
// The one JSON form of every record, driven by a field table declared once per
// record (RecordSpec<R>). The same table writes (keys in field order, absent
// optionals as null) and reads, strictly:
//  - object input: unknown keys skipped, values checked when met, a repeated
//    key refused ("duplicate field `k`", JSON text only), then the first
//    missing required field in field order ("missing field `k`");
//  - array input: exactly one element per field, in field order;
//  - kinds checked strictly (no numbers as strings, no floats for integers),
//    integer ranges checked; JSON text errors carry line and column.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/result.hpp"
#include "models/json_text.hpp"
#include "models/json_writer.hpp"

namespace kavrin {

// ---- field tables -------------------------------------------------------

template <class R, class M>
struct Field {
  // The name that is written and that error messages use, even when the input used the alias.
  std::string_view key;
  M R::*member;
  // A second name accepted on reading only; empty means there is none.
  std::string_view alias;
  // Affects writing only when the member is an optional, and also shortens the least length
  // accepted in array form.
  bool omit_when_absent = false;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, std::string_view alias = {}) {
  return Field<R, M>{key, member, alias};
}

// An optional key that only requests or only a few records carry: written
// only when it holds a value, so the records without it keep their form.
template <class R, class M>
constexpr Field<R, M> request_field(std::string_view key, M R::*member) {
  return Field<R, M>{key, member, {}, true};
}

// Specialized per record: `static constexpr std::string_view name` and
// `static constexpr auto fields = std::make_tuple(field(...), ...)`.
template <class R>
struct RecordSpec;

// Looks for the field table alone, so a type becomes a record as soon as its RecordSpec
// specialization is visible.
template <class T>
concept Record = requires { RecordSpec<T>::fields; };

// Has no general definition, so a member type without a specialization is stopped at compile time.
template <class T>
struct Codec;

namespace json_read {

// Must keep the order of TextNode::Kind, because TextRef::kind() converts between the two by
// number.
enum class Kind : uint8_t { Null, Bool, Negative, Unsigned, Float, String, Array, Object };

// A parsed DOM value (IPC arguments): keys are already unique.
class DomNode {
 public:
  // Borrows the value, which must outlive the node and everything reached through it.
  explicit DomNode(const Json* j) : j_(j) {}
  Kind kind() const {
    switch (j_->type()) {
      case Json::value_t::boolean: return Kind::Bool;
      // Integers are split by sign, not by storage type: a 5 stored as signed counts as Unsigned,
      // so code-built and parsed values read alike.
      case Json::value_t::number_integer: return j_->get<int64_t>() < 0 ? Kind::Negative : Kind::Unsigned;
      case Json::value_t::number_unsigned: return Kind::Unsigned;
      case Json::value_t::number_float: return Kind::Float;
      case Json::value_t::string: return Kind::String;
      case Json::value_t::array: return Kind::Array;
      case Json::value_t::object: return Kind::Object;
      // Binary and discarded values also end up here and are treated as null.
      default: return Kind::Null;
    }
  }
  bool get_bool() const { return j_->get<bool>(); }
  int64_t get_negative() const { return j_->get<int64_t>(); }
  uint64_t get_unsigned() const {
    // A non-negative number may still be stored as signed, so the storage type is checked before
    // reading. The cast is exact because kind() reports Unsigned only for values of zero or more.
    return j_->is_number_unsigned() ? j_->get<uint64_t>() : static_cast<uint64_t>(j_->get<int64_t>());
  }
  double get_float() const { return j_->get<double>(); }
  std::string_view get_string() const { return j_->get_ref<const std::string&>(); }
  std::string take_string() const { return j_->get<std::string>(); }
  size_t size() const { return j_->size(); }
  // The index is not checked; callers keep it below size().
  DomNode at(size_t i) const { return DomNode(&(*j_)[i]); }
  template <class F>
  Status for_each_member(F&& f) const {
    for (auto it = j_->begin(); it != j_->end(); ++it) KAVRIN_CHECK(f(std::string_view(it.key()), DomNode(&it.value())));
    return {};
  }
  // A DOM holds no positions, so error messages built from it end without one.
  std::string where() const { return {}; }
  std::string where_end() const { return {}; }
  Json to_json() const { return *j_; }

 private:
  const Json* j_;
};

// A value of a parsed JSON text: keeps repeated keys and positions.
class TextRef {
 public:
  // Both pointers are borrowed: the node must belong to this document, which turns its offsets
  // into lines and columns.
  TextRef(const TextNode* n, const TextDocument* doc) : n_(n), doc_(doc) {}
  Kind kind() const { return static_cast<Kind>(n_->kind); }
  bool get_bool() const { return n_->boolean; }
  int64_t get_negative() const { return n_->negative; }
  uint64_t get_unsigned() const { return n_->unsigned_value; }
  double get_float() const { return n_->floating; }
  std::string_view get_string() const { return n_->text; }
  std::string take_string() const { return n_->text; }
  // Anything that is not an array reports its member count, which is 0 for scalars.
  size_t size() const { return n_->kind == TextNode::Kind::Array ? n_->items.size() : n_->members.size(); }
  TextRef at(size_t i) const { return TextRef(&n_->items[i], doc_); }
  template <class F>
  Status for_each_member(F&& f) const {
    // Repeated keys are visited once per occurrence, which is what lets read_record notice
    // duplicates.
    for (const auto& [k, v] : n_->members) KAVRIN_CHECK(f(std::string_view(k), TextRef(&v, doc_)));
    return {};
  }
  std::string where() const { return doc_->position(n_->offset); }
  std::string where_end() const { return doc_->position(n_->end_offset); }
  Json to_json() const { return n_->to_json(); }

 private:
  const TextNode* n_;
  const TextDocument* doc_;
};

// Names the offending value for an error message: 5 gives integer `5`, and 1.0 gives floating
// point `1.0` because format_double keeps the fraction.
template <class N>
std::string describe(const N& n) {
  switch (n.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", n.get_bool());
    case Kind::Negative: return fmt::format("integer `{}`", n.get_negative());
    case Kind::Unsigned: return fmt::format("integer `{}`", n.get_unsigned());
    case Kind::Float: return fmt::format("floating point `{}`", format_double(n.get_float()));
    case Kind::String: {
      std::string quoted;
      // Escaping keeps line breaks and quotes in the input from garbling the message.
      append_json_string(quoted, n.get_string());
      return "string " + quoted;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// For a value of the wrong kind; invalid_value below is for a number of the right sort that lies
// outside the target's range.
template <class N>
Error invalid_type(const N& n, std::string_view expected) {
  return make_error(fmt::format("invalid type: {}, expected {}{}", describe(n), expected, n.where()));
}

template <class N>
Error invalid_value(const N& n, std::string_view expected) {
  return make_error(fmt::format("invalid value: {}, expected {}{}", describe(n), expected, n.where()));
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Calls f for the tuple's elements strictly from left to right, since the fold uses the comma
// operator. Finding the first missing field depends on that order. There is no way to leave early,
// so callbacks return at once when they have nothing more to do.
template <class Tuple, class F, size_t... I>
constexpr void for_each_indexed(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<size_t, I>{}, std::get<I>(t)), ...);
}
template <class Tuple, class F>
constexpr void for_each_field(const Tuple& t, F&& f) {
  for_each_indexed(t, std::forward<F>(f), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class F>
using member_type_t = std::remove_cvref_t<decltype(std::declval<F>().member)>;

// Fills out in place, so after a failure it may hold the fields read up to that point. Members
// absent from the input keep the value they had.
template <class R, class N>
Status read_record(const N& n, R& out) {
  constexpr auto& fields = RecordSpec<R>::fields;
  constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  constexpr std::string_view name = RecordSpec<R>::name;

  if (n.kind() == Kind::Object) {
    // One flag per field, shared by key and alias, so giving both names counts as a duplicate.
    std::array<bool, count> seen{};
    KAVRIN_CHECK(n.for_each_member([&](std::string_view key, const N& value) -> Status {
      Status status;
      bool matched = false;
      for_each_field(fields, [&](auto index, const auto& f) {
        // The test for an empty alias matters: without it the JSON key "" would match each field
        // that has no alias.
        if (matched || (key != f.key && (f.alias.empty() || key != f.alias))) return;
        matched = true;
        if (seen[index]) {
          status = make_error(fmt::format("duplicate field `{}`{}", f.key, value.where()));
          return;
        }
        seen[index] = true;
        // The codec is picked from the member's declared type, so nested records come back to this
        // function one level down.
        status = Codec<std::remove_cvref_t<decltype(out.*(f.member))>>::read(value, out.*(f.member));
      });
      return status;
    }));
    Status status;
    for_each_field(fields, [&](auto index, const auto& f) {
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      // Once an error is set the remaining fields are passed over, so the first missing one in
      // field order is reported. Optionals are not required.
      if (!status.ok() || seen[index] || is_optional<M>::value) return;
      status = make_error(fmt::format("missing field `{}`{}", f.key, n.where_end()));
    });
    return status;
  }
  if (n.kind() == Kind::Array) {
    // Request-only keys come last and may be left out of the array form.
    size_t request_only = 0;
    for_each_field(fields, [&](auto, const auto& f) { request_only += f.omit_when_absent ? 1 : 0; });
    // With five fields of which two are request-only, lengths 3 to 5 are accepted and the message
    // names 3. Leaving elements out works only at the end, because elements are matched by
    // position.
    if (n.size() > count || n.size() < count - request_only)
      return make_error(fmt::format("invalid length {}, expected struct {} with {} elements{}", n.size(), name,
                                    count - request_only, n.where()));
    Status status;
    for_each_field(fields, [&](auto index, const auto& f) {
      // Fields beyond a short array are skipped and stay as they were.
      if (!status.ok() || index >= n.size()) return;
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      status = Codec<M>::read(n.at(index), out.*(f.member));
    });
    return status;
  }
  return invalid_type(n, fmt::format("struct {}", name));
}

template <class R>
void write_record(JsonWriter& w, const R& r) {
  w.begin_object();
  for_each_field(RecordSpec<R>::fields, [&](auto, const auto& f) {
    using M = std::remove_cvref_t<decltype(r.*(f.member))>;
    if constexpr (is_optional<M>::value) {
      // Must come before the key is written, since a key already puts out its comma and promises a
      // value.
      if (f.omit_when_absent && !(r.*(f.member))) return;
    }
    w.key(f.key);
    // A codec may offer write_in to see the whole record when a member's form depends on its
    // neighbours; otherwise the plain write is used. The choice is made at compile time.
    if constexpr (requires { Codec<M>::write_in(w, r.*(f.member), r); }) {
      Codec<M>::write_in(w, r.*(f.member), r);
    } else {
      Codec<M>::write(w, r.*(f.member));
    }
  });
  w.end_object();
}

// Tells wrong range from wrong kind. For uint16_t, 70000 and -1 are invalid values, while 1.0 and
// "1" are invalid types. On failure out is untouched.
template <class T, class N>
Status read_unsigned(const N& n, T& out, std::string_view expected) {
  if (n.kind() == Kind::Unsigned) {
    uint64_t v = n.get_unsigned();
    if (v > std::numeric_limits<T>::max()) return invalid_value(n, expected);
    out = static_cast<T>(v);
    return {};
  }
  if (n.kind() == Kind::Negative) return invalid_value(n, expected);
  return invalid_type(n, expected);
}

}  // namespace json_read

// ---- codecs -------------------------------------------------------------

template <Record R>
struct Codec<R> {
  template <class N>
  static Status read(const N& n, R& out) {
    return json_read::read_record(n, out);
  }
  static void write(JsonWriter& w, const R& v) { json_read::write_record(w, v); }
};

// Strings are copied out of the source, so the result does not depend on the parsed document.
template <>
struct Codec<std::string> {
  template <class N>
  static Status read(const N& n, std::string& out) {
    if (n.kind() != json_read::Kind::String) return json_read::invalid_type(n, "a string");
    out = n.take_string();
    return {};
  }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  template <class N>
  static Status read(const N& n, bool& out) {
    if (n.kind() != json_read::Kind::Bool) return json_read::invalid_type(n, "a boolean");
    out = n.get_bool();
    return {};
  }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

// NAME is the type name shown in error messages. Writing widens to 64 bits, so one writer call
// serves all three types.
#define KAVRIN_UNSIGNED_CODEC(T, NAME)                                        \
  template <>                                                                 \
  struct Codec<T> {                                                           \
    template <class N>                                                        \
    static Status read(const N& n, T& out) {                                  \
      return json_read::read_unsigned<T>(n, out, NAME);                       \
    }                                                                         \
    static void write(JsonWriter& w, T v) { w.unsigned_integer(v); }          \
  };
KAVRIN_UNSIGNED_CODEC(uint16_t, "u16")
KAVRIN_UNSIGNED_CODEC(uint32_t, "u32")
KAVRIN_UNSIGNED_CODEC(uint64_t, "u64")
#undef KAVRIN_UNSIGNED_CODEC

// Milliseconds and durations that the wire form declares as 128-bit; held in
// 64 bits, which covers every value a clock can produce.
struct Millis128 {
  // Reading takes values up to 18446744073709551615. The parser turns a larger integer into a
  // floating-point number, which is then refused as an invalid type.
  uint64_t value = 0;
  bool operator==(const Millis128&) const = default;
};
template <>
struct Codec<Millis128> {
  template <class N>
  static Status read(const N& n, Millis128& out) {
    return json_read::read_unsigned<uint64_t>(n, out.value, "u128");
  }
  static void write(JsonWriter& w, Millis128 v) { w.unsigned_integer(v.value); }
};

// Takes any kind of value, null included. From JSON text, a repeated key inside it is not refused:
// the last value wins.
template <>
struct Codec<Json> {
  template <class N>
  static Status read(const N& n, Json& out) {
    out = n.to_json();
    return {};
  }
  static void write(JsonWriter& w, const Json& v) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class N>
  static Status read(const N& n, std::optional<T>& out) {
    if (n.kind() == json_read::Kind::Null) {
      out.reset();
      return {};
    }
    // Read into a temporary first, so a failed read leaves the previous content of out in place.
    T value{};
    KAVRIN_CHECK(Codec<T>::read(n, value));
    out = std::move(value);
    return {};
  }
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  template <class N>
  static Status read(const N& n, std::vector<T>& out) {
    if (n.kind() != json_read::Kind::Array) return json_read::invalid_type(n, "a sequence");
    // Old content is dropped before reading; if an element fails, out keeps those read before it.
    out.clear();
    out.reserve(n.size());
    for (size_t i = 0; i < n.size(); ++i) {
      T value{};
      KAVRIN_CHECK(Codec<T>::read(n.at(i), value));
      out.push_back(std::move(value));
    }
    return {};
  }
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// Map from text to text: a JSON object whose every member is a string.
using TextMap = std::unordered_map<std::string, std::string>;
template <>
struct Codec<TextMap> {
  template <class N>
  static Status read(const N& n, TextMap& out) {
    if (n.kind() != json_read::Kind::Object) return json_read::invalid_type(n, "a map");
    out.clear();
    return n.for_each_member([&](std::string_view key, const N& value) -> Status {
      std::string s;
      KAVRIN_CHECK(Codec<std::string>::read(value, s));
      // Unlike a record, a map accepts a repeated key and keeps the last value: "a" given as "1"
      // and then "2" ends as "2".
      out[std::string(key)] = std::move(s);
      return {};
    });
  }
  static void write(JsonWriter& w, const TextMap& v) {
    // Sorted, so the text is stable.
    std::map<std::string_view, std::string_view> sorted(v.begin(), v.end());
    // The sorted map holds views into v, so nothing is copied; the order is by byte value, not by
    // language rules.
    w.begin_object();
    for (const auto& [k, s] : sorted) {
      w.key(k);
      w.string(s);
    }
    w.end_object();
  }
};

// ---- entry points -------------------------------------------------------

template <class T>
Result<T> from_json_value(const Json& value) {
  // Starts from T's default values, which is what optional fields missing from the input keep.
  T out{};
  KAVRIN_CHECK(Codec<T>::read(json_read::DomNode(&value), out));
  return out;
}

template <class T>
Result<T> from_json_text(std::string_view text) {
  // The document must stay alive until reading ends, as the TextRef objects point into it. The
  // codecs here copy what they keep, so the result may outlive both document and text.
  KAVRIN_TRY(doc, parse_json_document(text));
  T out{};
  KAVRIN_CHECK(Codec<T>::read(json_read::TextRef(&doc->root, doc.get()), out));
  return out;
}

// For a writer that is already in use: the value takes its place in whatever container is open,
// with the separators handled there.
template <class T>
void write_json(JsonWriter& w, const T& value) {
  Codec<T>::write(w, value);
}

template <class T>
std::string to_json_compact(const T& value) {
  JsonWriter w(JsonWriter::Style::Compact);
  Codec<T>::write(w, value);
  // Calling str() on an rvalue moves the text out instead of copying it.
  return std::move(w).str();
}

template <class T>
std::string to_json_pretty(const T& value) {
  JsonWriter w(JsonWriter::Style::Pretty);
  Codec<T>::write(w, value);
  return std::move(w).str();
}

// The record as a DOM value, to embed it in a larger reply.
template <class T>
Json to_json_value(const T& value) {
  // Goes through text so that the codecs alone decide the form. Non-negative integers therefore
  // come back as unsigned, and non-finite doubles written by the writer come back as null.
  return Json::parse(to_json_compact(value));
}

}  // namespace kavrin
