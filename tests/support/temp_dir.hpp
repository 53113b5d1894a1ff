#pragma once
// Test helpers for file-system tests: a fresh folder removed with the object,
// whole-file reads and writes, a folder made immutable for the length of a
// scope (the tests run as root, for whom permission bits do not stop writes),
// and an environment variable set for a scope.

#include <filesystem>
#include <optional>
#include <string>

namespace kavrin::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string slurp(const std::filesystem::path& file);
void spit(const std::filesystem::path& file, const std::string& content);

// Sets the immutable attribute (no entry can be created, renamed or removed in
// the folder, even by root); cleared again at the end of the scope.
class ImmutableFolder {
 public:
  explicit ImmutableFolder(std::filesystem::path folder);
  ~ImmutableFolder();
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;
  // False when the file system or the privileges do not allow the attribute.
  bool active() const { return active_; }

 private:
  std::filesystem::path folder_;
  bool active_ = false;
};

class ScopedEnv {
 public:
  // An empty optional unsets the variable.
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kavrin::testing
