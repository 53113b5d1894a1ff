/*
 * Both helpers probe with the error_code form of exists, so a status that cannot be read counts as
 * absent instead of throwing.
 */
#include "workspace/workspace_files.hpp"

#include "platform/fs/file_io.hpp"

namespace kavrin::workspace {

namespace stdfs = std::filesystem;

Result<stdfs::path> ensure_subfolder(const stdfs::path& data_folder, std::string_view name) {
  stdfs::path folder = data_folder / name;
  std::error_code ec;
  if (stdfs::exists(folder, ec)) return folder;
  // A failed probe also lands here, leaving the creation call to report the error.
  KAVRIN_CHECK(files::create_private_directories(folder));
  return folder;
}

Result<std::optional<std::string>> read_text_if_present(const stdfs::path& file) {
  std::error_code ec;
  if (!stdfs::exists(file, ec)) return std::optional<std::string>();
  KAVRIN_TRY(text, files::read_text_file(file));
  return std::optional<std::string>(std::move(text));
}

}  // namespace kavrin::workspace
