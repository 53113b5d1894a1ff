#pragma once
// The auto-saved session: the open editor tabs, in sessions/auto-session.json
// of the data folder. One session is kept; each save replaces it whole. A
// process-wide lock of its own (not the history's) keeps a load from meeting a
// half-finished save.

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "models/workspace_records.hpp"

namespace kavrin::workspace {

class SessionStore {
 public:
  static constexpr std::string_view kFolderName = "sessions";
  static constexpr std::string_view kFileName = "auto-session.json";

  explicit SessionStore(std::filesystem::path data_folder) : data_folder_(std::move(data_folder)) {}

  // data folder/sessions, created when missing.
  static Result<std::filesystem::path> get_sessions_dir(const std::filesystem::path& data_folder);

  Status save(const SessionState& state) const;
  // The saved session, or no value when none was saved.
  Result<std::optional<SessionState>> load() const;

 private:
  std::filesystem::path data_folder_;
};

}  // namespace kavrin::workspace
