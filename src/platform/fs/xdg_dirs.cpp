/*
 * Works out per-user folders on Linux by taking an absolute path from the environment first and
 * falling back to a place below the home folder; the application's own paths are put together on
 * top of those. Nothing is created on the way, so a returned path need not exist yet.
 */
#include "platform/fs/xdg_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

namespace kavrin::files {

namespace stdfs = std::filesystem;

namespace {

// An absolute path from the environment, or nothing (the XDG rule: relative
// values are ignored).
std::optional<stdfs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || *v != '/') return std::nullopt;
  return stdfs::path(v);
}

Result<stdfs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  // The entry's strings live in this buffer, so pw_dir is copied into a path before the function
  // returns. An entry that does not fit ends in the error below.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return stdfs::path(found->pw_dir);
  return make_error("the home folder is unknown: HOME is not set and the user has no home folder entry");
}

Result<stdfs::path> base_dir(const char* variable, const char* fallback_below_home) {
  if (auto dir = absolute_env(variable)) return *dir;
  KAVRIN_TRY(home, home_dir());
  return home / fallback_below_home;
}

}  // namespace

Result<stdfs::path> user_config_dir() { return base_dir("XDG_CONFIG_HOME", ".config"); }

Result<stdfs::path> user_data_dir() { return base_dir("XDG_DATA_HOME", ".local/share"); }

Result<stdfs::path> app_config_dir() {
  KAVRIN_TRY(dir, user_config_dir());
  return dir / kAppIdentifier;
}

Result<stdfs::path> app_log_file() {
  KAVRIN_TRY(dir, user_data_dir());
  return dir / kAppIdentifier / "logs" / "Kavrin.log";
}

Result<stdfs::path> executable_dir() {
  std::error_code ec;
  // The kernel keeps this link, so the result depends neither on argv[0] nor on the working
  // directory.
  stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(ec.message());
  if (!exe.has_parent_path()) return make_error("the executable's path has no parent folder");
  return exe.parent_path();
}

}  // namespace kavrin::files
