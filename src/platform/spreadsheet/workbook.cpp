#include "platform/spreadsheet/workbook.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace kavrin::sheet {

Result<size_t> sheet_index(const std::vector<std::string>& names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return make_error(fmt::format("Worksheet '{}' not found", name));
}

std::string file_extension(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = file.rfind('.');
  if (dot == std::string_view::npos) return "";
  return text::ascii_lower(file.substr(dot + 1));
}

Result<std::unique_ptr<Workbook>> open_workbook(const std::string& path) {
  const std::string extension = file_extension(path);
  if (extension == "xlsx") return open_xlsx(path);
  if (extension == "ods") return open_ods(path);
  if (extension == "xls") return open_xls(path);
  return make_error(fmt::format("Cannot open workbook: the file type '{}' is not a spreadsheet",
                                extension.empty() ? path : "." + extension));
}

}  // namespace kavrin::sheet
