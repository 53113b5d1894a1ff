#include "workspace/script_manager.hpp"

#include <sys/stat.h>

#include <functional>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_times.hpp"
#include "platform/fs/path_segment.hpp"

namespace kavrin {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".sql";

bool is_script_file_name(const stdfs::path& p) { return p.extension() == kSuffix; }

// An empty value adds no level.
bool adds_level(const OptText& value) { return value && !value->empty(); }

Status check_levels(const OptText& database, const OptText& schema) {
  if (adds_level(database)) KAVRIN_CHECK(files::check_path_segment(*database, "database"));
  if (adds_level(schema)) KAVRIN_CHECK(files::check_path_segment(*schema, "schema"));
  return {};
}

Result<stdfs::path> connection_dir(const stdfs::path& data_dir, std::string_view connection_id) {
  KAVRIN_CHECK(files::check_path_segment(connection_id, "connection id"));
  return data_dir / ScriptManager::kFolderName / stdfs::path(std::string(connection_id));
}

Result<ScriptInfo> script_info(const stdfs::path& file, OptText database, OptText schema) {
  KAVRIN_TRY(times, files::read_file_times(file));
  ScriptInfo info;
  const std::string name = file.filename().string();
  if (text::is_valid_utf8(name)) info.name = name;
  info.path = text::lossy_utf8(file.string());
  info.database = std::move(database);
  info.schema = std::move(schema);
  info.created_at = rfc3339::format_utc(times.created);
  info.modified_at = rfc3339::format_utc(times.modified);
  return info;
}

// Calls `on_script` for each non-folder entry named *.sql below `folder`,
// depth first, in the order the file system yields entries. A folder reached
// twice (a link back up the tree) is not walked again. `on_script` answers
// true to stop the walk.
using ScriptVisitor = std::function<Result<bool>(const stdfs::path&)>;

Result<bool> walk_scripts(const stdfs::path& folder, const ScriptVisitor& on_script,
                          std::set<std::pair<dev_t, ino_t>>& walked) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  if (!walked.emplace(st.st_dev, st.st_ino).second) return false;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return make_error(ec.message());
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return make_error(ec.message());
    const stdfs::path entry = it->path();
    std::error_code kind_ec;
    if (stdfs::is_directory(entry, kind_ec)) {
      KAVRIN_TRY(stop, walk_scripts(entry, on_script, walked));
      if (stop) return true;
    } else if (is_script_file_name(entry)) {
      KAVRIN_TRY(stop, on_script(entry));
      if (stop) return true;
    }
  }
  if (ec) return make_error(ec.message());
  return false;
}

Result<bool> walk_scripts(const stdfs::path& root, const ScriptVisitor& on_script) {
  std::set<std::pair<dev_t, ino_t>> walked;
  return walk_scripts(root, on_script, walked);
}

// The database and schema of a script met in the tree: its first two folder
// levels below the connection's folder.
std::pair<OptText, OptText> levels_of(const stdfs::path& file, const stdfs::path& root) {
  std::vector<std::string> parts;
  for (const auto& part : file.lexically_relative(root)) parts.push_back(part.string());
  auto value = [](const std::string& part) -> OptText {
    if (!text::is_valid_utf8(part)) return std::nullopt;
    return part;
  };
  if (parts.size() >= 3) return {value(parts[0]), value(parts[1])};
  if (parts.size() == 2) return {value(parts[0]), std::nullopt};
  return {std::nullopt, std::nullopt};
}

// `candidate` lies strictly inside `folder`, judged on the normalized
// absolute texts (".." climbs out of nothing).
bool lies_inside(const stdfs::path& candidate, const stdfs::path& folder) {
  std::error_code ec;
  const stdfs::path c = stdfs::absolute(candidate, ec).lexically_normal();
  if (ec) return false;
  const stdfs::path f = stdfs::absolute(folder, ec).lexically_normal();
  if (ec) return false;
  const stdfs::path rel = c.lexically_relative(f);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

constexpr std::string_view kOutside = "Script path is outside the connection's scripts folder";

// `file`, with every link on its way followed, lies inside `folder`. A file
// not yet there is judged by the folders that lead to it.
bool resolves_inside(const stdfs::path& file, const stdfs::path& folder) {
  std::error_code ec;
  const stdfs::path f = stdfs::weakly_canonical(file, ec);
  if (ec) return false;
  const stdfs::path root = stdfs::canonical(folder, ec);
  if (ec) return false;
  const stdfs::path rel = f.lexically_relative(root);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

}  // namespace

std::string ScriptManager::file_name_for(std::string_view name) {
  std::string file(name);
  if (!file.ends_with(kSuffix)) file += kSuffix;
  return file;
}

Result<stdfs::path> ScriptManager::get_script_dir(const stdfs::path& data_dir, std::string_view connection_id,
                                                  const OptText& database, const OptText& schema) {
  KAVRIN_TRY(folder, connection_dir(data_dir, connection_id));
  KAVRIN_CHECK(check_levels(database, schema));
  // A schema level exists only below a database level.
  if (adds_level(database)) {
    folder /= *database;
    if (adds_level(schema)) folder /= *schema;
  }
  if (!files::metadata_readable(folder)) {
    (void)files::create_private_directories(folder);  // a failure shows at the next file operation
  }
  return folder;
}

Result<ScriptInfo> ScriptManager::save_script(const stdfs::path& data_dir, std::string_view connection_id,
                                              std::string_view name, std::string_view content,
                                              const OptText& database, const OptText& schema) {
  const std::string file_name = file_name_for(name);
  KAVRIN_CHECK(files::check_path_segment(name, "script name"));
  // The system takes 255 bytes a name; the save's temporary file adds its
  // marker to the name, so the limit leaves room for that.
  constexpr size_t kMaxFileNameBytes = 200;
  if (file_name.size() > kMaxFileNameBytes) {
    return make_error(fmt::format("Script name is too long: {} bytes with its {} suffix, at most {}", file_name.size(),
                                  kSuffix, kMaxFileNameBytes));
  }
  KAVRIN_TRY(folder, get_script_dir(data_dir, connection_id, database, schema));
  const stdfs::path file = folder / file_name;
  // A link in the folder may not lead the save elsewhere.
  KAVRIN_TRY(root, connection_dir(data_dir, connection_id));
  if (!resolves_inside(file, root)) return make_error(std::string(kOutside));
  // Old text or new text, whole, whatever happens during the save; the
  // script keeps the creation time of its first save.
  KAVRIN_CHECK(files::write_file_atomic_keeping_creation(file, content));
  return script_info(file, database, schema);
}

Result<std::vector<ScriptInfo>> ScriptManager::list_scripts(const stdfs::path& data_dir,
                                                            std::string_view connection_id, const OptText& database,
                                                            const OptText& schema) {
  KAVRIN_TRY(root, connection_dir(data_dir, connection_id));
  KAVRIN_CHECK(check_levels(database, schema));
  std::vector<ScriptInfo> list;
  if (!files::metadata_readable(root)) return list;

  if (!database) {
    KAVRIN_TRY(stopped, walk_scripts(root, [&](const stdfs::path& file) -> Result<bool> {
      auto [db, sc] = levels_of(file, root);
      KAVRIN_TRY(info, script_info(file, std::move(db), std::move(sc)));
      list.push_back(std::move(info));
      return false;
    }));
    (void)stopped;
    return list;
  }

  KAVRIN_TRY(folder, get_script_dir(data_dir, connection_id, database, schema));
  if (!files::metadata_readable(folder)) return list;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return make_error(ec.message());
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return make_error(ec.message());
    const stdfs::path entry = it->path();
    std::error_code kind_ec;
    if (!stdfs::is_regular_file(entry, kind_ec) || !is_script_file_name(entry)) continue;
    KAVRIN_TRY(info, script_info(entry, database, schema));
    list.push_back(std::move(info));
  }
  if (ec) return make_error(ec.message());
  return list;
}

Result<std::string> ScriptManager::read_script(const stdfs::path& data_dir, std::string_view connection_id,
                                               std::string_view name) {
  KAVRIN_TRY(root, connection_dir(data_dir, connection_id));
  if (name.find('\0') != std::string_view::npos) return make_error(std::string(kNotFound));

  std::optional<stdfs::path> file;
  if (name.find('/') != std::string_view::npos) {
    // A full path, as a listing gives it: only inside this connection's folder.
    stdfs::path candidate{std::string(name)};
    if (!lies_inside(candidate, root)) return make_error(std::string(kOutside));
    if (is_script_file_name(candidate)) file = std::move(candidate);
  } else if (files::is_single_path_segment(name) && is_script_file_name(stdfs::path(std::string(name)))) {
    // A file name: the first script of that name a listing would meet.
    auto walked = walk_scripts(root, [&](const stdfs::path& entry) -> Result<bool> {
      if (entry.filename() != name) return false;
      file = entry;
      return true;
    });
    if (!walked.ok()) return std::move(walked).take_error();
  }
  if (!file || !files::metadata_readable(*file)) return make_error(std::string(kNotFound));
  // Judged again with links followed: a link inside may point outside.
  if (!resolves_inside(*file, root)) return make_error(std::string(kOutside));
  return files::read_text_file(*file);
}

}  // namespace kavrin
