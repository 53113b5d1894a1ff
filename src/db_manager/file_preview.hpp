#pragma once
// The first rows of a file, as the import wizard shows them before an import.

#include <optional>
#include <string>

#include "common/result.hpp"
#include "models/design_records.hpp"

namespace kavrin {

inline constexpr size_t kPreviewRows = 10;

Result<FilePreview> file_preview(const std::string& path, const std::optional<std::string>& sheet_name,
                                 const std::optional<std::string>& delimiter);

}  // namespace kavrin
