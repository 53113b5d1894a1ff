#include "platform/spreadsheet/date_formats.hpp"

namespace kavrin::sheet {

bool is_builtin_date_format(int id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

bool is_date_format(std::string_view code) {
  // Only the first section counts (positive numbers); "General" has no token.
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == ';') return false;
    if (c == '"') {
      auto close = code.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is literal (or padding)
    } else if (c == '[') {
      auto close = code.find(']', i + 1);
      if (close == std::string_view::npos) return false;
      std::string_view inside = code.substr(i + 1, close - i - 1);
      if (!inside.empty()) {
        char first = static_cast<char>(inside.front() | 0x20);
        bool elapsed = first == 'h' || first == 'm' || first == 's';
        for (char x : inside) elapsed = elapsed && static_cast<char>(x | 0x20) == first;
        if (elapsed) return true;
      }
      i = close;
    } else {
      char lower = static_cast<char>(c | 0x20);
      if (lower == 'd' || lower == 'm' || lower == 'y' || lower == 'h' || lower == 's') return true;
    }
  }
  return false;
}

}  // namespace kavrin::sheet
