/*
 * Turns a cell into text by visiting its variant, with number_text serving both plain numbers and
 * date serials that have no date form.
 */
#include "platform/spreadsheet/cell.hpp"

#include <charconv>
#include <cmath>

namespace kavrin::sheet {

std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // to_chars would keep the sign and write "-0".
  if (v == 0) return "0";  // also -0
  // Fixed notation of the shortest round-trip digits: at most ~330 characters.
  char buffer[400];
  // Without a precision, to_chars picks the fewest digits that read back to the same value, and
  // fixed form avoids exponents: 1e21 becomes a 1 and 21 zeros.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buffer, end);
}

std::string cell_text(const Cell& c) {
  // Each alternative has an overload of its exact type, so a bool is not taken for an integer and
  // written as "1".
  struct Visitor {
    std::string operator()(const Empty&) const { return {}; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return number_text(v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const DateSerial& v) const {
      auto text = serial_date_text(v.serial, v.shape, v.is_1904);
      return text ? *text : number_text(v.serial);
    }
    std::string operator()(const IsoText& v) const { return v.text; }
    std::string operator()(const ErrorCode& v) const { return v.code; }
  };
  return std::visit(Visitor{}, c);
}

std::string error_code_text(std::string_view raw) {
  static constexpr std::string_view kCodes[] = {"#DIV/0!", "#N/A",   "#NAME?",  "#NULL!",
                                                "#NUM!",   "#REF!",  "#VALUE!", "#DATA!"};
  for (auto code : kCodes) {
    if (raw == code) return std::string(code);
  }
  return std::string(raw);
}

}  // namespace kavrin::sheet
