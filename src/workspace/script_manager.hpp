#pragma once
// The script library: plain `.sql` files under
// `scripts/<connection id>[/<database>[/<schema>]]` in the data folder. There
// is no index; a listing walks the folders, so a file dropped in by hand is
// listed like a saved one. The manager holds nothing; callers pass the data
// folder of the moment.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/design_records.hpp"

namespace kavrin {

class ScriptManager {
 public:
  static constexpr std::string_view kFolderName = "scripts";
  static constexpr std::string_view kNotFound = "Script not found";

  // The folder for these values, created when missing (a failure shows at the
  // next file operation). Each value must be one folder name; a schema
  // without a database adds no level. Nothing is created for a refused value.
  static Result<std::filesystem::path> get_script_dir(const std::filesystem::path& data_dir,
                                                      std::string_view connection_id, const OptText& database,
                                                      const OptText& schema);

  // Replaces the file whole (a crash leaves the old or the new text), and a
  // script saved again keeps the creation time of its first save. A file or
  // folder link that leads out of the connection's folder is refused. The
  // answer carries the request's database and schema as given.
  static Result<ScriptInfo> save_script(const std::filesystem::path& data_dir, std::string_view connection_id,
                                        std::string_view name, std::string_view content, const OptText& database,
                                        const OptText& schema);

  // With a database: the scripts of that folder only, with the request's
  // values. Without: the connection's whole tree, depth first, each script
  // with the database and schema of its first two folder levels.
  static Result<std::vector<ScriptInfo>> list_scripts(const std::filesystem::path& data_dir,
                                                      std::string_view connection_id, const OptText& database,
                                                      const OptText& schema);

  // `name` is a listed script's file name or its full path. A path must lie
  // inside the connection's scripts folder, also with its links followed; a
  // bare name is looked for there the way a listing meets it. Only `.sql`
  // files answer.
  static Result<std::string> read_script(const std::filesystem::path& data_dir, std::string_view connection_id,
                                         std::string_view name);

  // The file name a script is saved under: ".sql" appended unless present.
  static std::string file_name_for(std::string_view name);
};

}  // namespace kavrin
