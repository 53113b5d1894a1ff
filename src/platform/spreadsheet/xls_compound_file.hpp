#pragma once
// One stream of an OLE2 compound file, the container of an XLS workbook.
// Every sector number, chain and size the file names is checked against the
// file itself: a crafted file is an error, never a read outside the file, an
// endless chain or an allocation larger than the file.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kavrin::sheet {

// The bytes of the stream called `name` (ASCII case ignored) in the root
// storage of the compound file at `path`; nothing when it has none. Errors
// read "the file is damaged (…)".
Result<std::optional<std::string>> read_compound_stream(const std::string& path, std::string_view name);

}  // namespace kavrin::sheet
