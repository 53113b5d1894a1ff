/*
 * Checks how the configuration, log and executable folders are derived from the environment and
 * the running binary. The variables are replaced for one scope at a time, so the cases do not
 * affect each other.
 */
#include <gtest/gtest.h>

#include "platform/fs/xdg_dirs.hpp"
#include "support/temp_dir.hpp"

using namespace kavrin::files;
using kavrin::testing::ScopedEnv;

TEST(XdgDirs, ConfigFolderFollowsTheVariableThenHome) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/x/conf");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(app_config_dir()->string(), "/x/conf/com.orlenk.kavrin-desk");
  }
  // An empty or relative value counts as unset, as the XDG base directory rules ask, so both fall
  // back to .config under HOME.
  for (const char* ignored : {"", "relative/conf"}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::string(ignored));
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(app_config_dir()->string(), "/home/u/.config/com.orlenk.kavrin-desk") << ignored;
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(user_config_dir()->string(), "/home/u/.config");
}

TEST(XdgDirs, LogFileLivesInTheDataFolder) {
  {
    ScopedEnv data("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(app_log_file()->string(), "/x/data/com.orlenk.kavrin-desk/logs/Kavrin.log");
  }
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(app_log_file()->string(), "/home/u/.local/share/com.orlenk.kavrin-desk/logs/Kavrin.log");
}

// The check relies on the test binary being named kavrin_tests.
TEST(XdgDirs, ExecutableFolderIsWhereTheTestBinaryLies) {
  auto dir = executable_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_TRUE(std::filesystem::exists(*dir / "kavrin_tests"));
}
