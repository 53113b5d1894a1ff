#pragma once
// Start-up after the shell's event loop is ready: the shared managers, the
// PATH rule, the client libraries and the log.

#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "common/result.hpp"
#include "platform/credentials/credential_store.hpp"
#include "workspace/settings_manager.hpp"

namespace kavrin::app {

// What start-up takes from its surroundings: where the settings folder may
// be, and where secrets are kept.
struct SetupInputs {
  SettingsFolderCandidates settings_folders;
  std::shared_ptr<CredentialStore> credentials;
};

// Registers the managers in their fixed order, then the log. Runs once, on
// the shell's main thread; an error stops start-up.
Status setup_hook(const AppHandle& app, SetupInputs inputs);

// The PATH that the `oracleLibDir` setting asks for: the folder (trimmed of
// Unicode white space), a colon, then the old PATH (unset or not UTF-8 counts
// as empty). Nullopt when PATH stays as it is: no setting, a blank one, or a
// folder holding NUL, which the environment cannot carry.
std::optional<std::string> path_with_oracle_lib_dir(const std::optional<std::string>& oracle_lib_dir,
                                                    const char* current_path);

// Applies the rule above to this process's PATH. Call before any worker
// thread exists: setenv is not thread-safe.
void apply_oracle_lib_dir(const std::optional<std::string>& oracle_lib_dir);

// Process-wide set-up of the database and HTTP client libraries; must run
// before the first worker thread. Runs once however often it is called.
void init_client_libraries();

}  // namespace kavrin::app
