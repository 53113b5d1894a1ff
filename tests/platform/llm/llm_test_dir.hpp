/*
 * Ties a scratch directory to an object's lifetime, so the paths it hands out are usable only
 * while that object exists.
 */
#pragma once
// A fresh folder under the system temp folder, removed with the object.

#include <filesystem>
#include <random>
#include <string>

namespace kavrin::testing {

class LlmTestDir {
 public:
  LlmTestDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("kavrin-llm-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~LlmTestDir() {
    // With no error code passed, a failed removal would throw out of the destructor and terminate
    // the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy's destructor would delete the folder while the original still uses it.
  LlmTestDir(const LlmTestDir&) = delete;
  LlmTestDir& operator=(const LlmTestDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace kavrin::testing
