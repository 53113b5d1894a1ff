#include "platform/spreadsheet/workbook.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"

namespace kavrin::sheet {

size_t cell_text_size(const Cell& cell) {
  if (const auto* text = std::get_if<std::string>(&cell)) return text->size();
  if (const auto* iso = std::get_if<IsoText>(&cell)) return iso->text.size();
  if (const auto* error = std::get_if<ErrorCode>(&cell)) return error->code.size();
  return 0;
}

std::string limit_text(std::string_view what, uint64_t limit, std::string_view unit) {
  std::string amount;
  if (unit == "bytes" && limit >= (uint64_t{1} << 20) && limit % (uint64_t{1} << 20) == 0) {
    amount = fmt::format("{} MiB", limit >> 20);
  } else if (unit.empty()) {
    amount = fmt::format("{}", limit);
  } else {
    amount = fmt::format("{} {}", limit, unit);
  }
  return fmt::format("The file is refused: {} is over the limit of {}", what, amount);
}

std::optional<std::string> SheetNameList::add(std::string name, const ReadLimits& limits) {
  if (names.size() >= limits.sheets) return limit_text("the count of sheets", limits.sheets);
  if (name.size() > limits.sheet_names_bytes - std::min(limits.sheet_names_bytes, bytes_)) {
    return limit_text("the text of the sheet names", limits.sheet_names_bytes, "bytes");
  }
  bytes_ += name.size();
  names.push_back(std::move(name));
  return std::nullopt;
}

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
