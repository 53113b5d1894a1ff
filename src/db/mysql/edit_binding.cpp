/*
 * Turns a value from the grid or an import into the parameter a statement binds, choosing by the
 * column's CellRule. bind_cell stands in front of bind_for: a null cell, or a text whose rule
 * binds texts unchanged, is bound directly, and the rest goes through bind_for as JSON. There a
 * case either returns a parameter or breaks to the common ending, so a value its rule cannot read
 * is still bound as text. binds_text_unchanged has to agree with that switch, or the two entry
 * points would bind the same text differently.
 */
#include "db/mysql/edit_binding.hpp"

#include <charconv>

#include "db/edit_values.hpp"
#include "db/mysql/table_sql.hpp"

namespace kavrin::mysql {

namespace {

// Bit is absent because bind_for turns its booleans into integers before this test is reached.
bool integer_rule(CellRule rule) {
  switch (rule) {
    case CellRule::Boolean:
    case CellRule::TinyInt:
    case CellRule::SmallInt:
    case CellRule::Int:
    case CellRule::BigInt:
    case CellRule::Year:
    case CellRule::Decimal:
      return true;
    default:
      return false;
  }
}

BoundParam bytes(std::string b) { return BoundParam{BoundParam::Type::Bytes, std::move(b)}; }

}  // namespace

BoundParam bind_for(CellRule rule, const Json& value) {
  if (value.is_null()) return BoundParam::text(std::nullopt);
  const std::string* text = value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
  switch (rule) {
    case CellRule::Binary:
    case CellRule::Spatial:
      if (text) {
        if (auto b = hex_literal_bytes(*text)) return bytes(std::move(*b));
        return bytes(*text);
      }
      break;
    case CellRule::Boolean:
      if (text && (*text == "true" || *text == "false")) return BoundParam::text(*text == "true" ? "1" : "0");
      break;
    case CellRule::DateTime:
      // Shown in UTC as RFC 3339; the page sends a typed date-time with a space for its T.
      if (text) {
        std::string shown = *text;
        // Index 10 is the character after a ten-character YYYY-MM-DD. Only the copy is changed, so
        // a text that does not convert is bound below as it came.
        if (shown.size() > 10 && shown[10] == ' ') shown[10] = 'T';
        if (auto sql = utc_rfc3339_to_sql(shown)) return BoundParam::text(std::move(*sql));
      }
      break;
    case CellRule::Float:
      if (value.is_number()) {
        BoundParam p{BoundParam::Type::Float};
        p.real = static_cast<float>(value.get<double>());
        return p;
      }
      break;
    case CellRule::Year: {
      // A number, not a text: the text '0' is the year 2000, the number 0 the zero year.
      BoundParam p{BoundParam::Type::UInt};
      // A negative number must not reach get<uint64_t>, where -1 would wrap to
      // 18446744073709551615; it is bound as text instead.
      if (value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0)) {
        p.integer = value.get<uint64_t>();
        return p;
      }
      // "0" is bound as the number 0, while a four-digit "1999" stays text. An empty text fails to
      // parse and falls through.
      if (text && text->size() < 4) {
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), p.integer);
        if (ec == std::errc() && end == text->data() + text->size()) return p;
      }
      break;
    }
    case CellRule::Bit: {
      BoundParam p{BoundParam::Type::UInt};
      if (value.is_boolean()) {
        p.integer = value.get<bool>() ? 1 : 0;
        return p;
      }
      if (value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0)) {
        p.integer = value.get<uint64_t>();
        return p;
      }
      // Text holding a number; a bare '5' would be taken as the byte 0x35.
      if (text) {
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), p.integer);
        // Both tests are needed: "5x" parses as 5 without an error but stops before the end, so it
        // is bound as text.
        if (ec == std::errc() && end == text->data() + text->size()) return p;
      }
      break;
    }
    default:
      break;
  }
  if (value.is_boolean() && integer_rule(rule)) return BoundParam::text(value.get<bool>() ? "1" : "0");
  return BoundParam::text(val_to_opt_string(value));
}

bool binds_text_unchanged(CellRule rule) {
  switch (rule) {
    case CellRule::Binary:
    case CellRule::Spatial:
    case CellRule::Boolean:
    case CellRule::DateTime:
    case CellRule::Year:
    case CellRule::Bit:
      return false;  // texts these rules read for what they mean
    default:
      return true;
  }
}

BoundParam bind_cell(CellRule rule, const CellValue& cell) {
  if (cell.kind == CellValue::Kind::Null) return BoundParam::text(std::nullopt);
  if (cell.kind == CellValue::Kind::Text && binds_text_unchanged(rule)) return BoundParam::text(std::string(cell.text));
  return bind_for(rule, to_json(cell));
}

}  // namespace kavrin::mysql
