/*
 * Checks what happens from process start until the application is ready, together with the shared
 * parts that start-up relies on. The run function builds the generated context and then hands
 * control to a shell, while the setup hook reads the settings, registers the managers, adjusts
 * PATH and opens the log. Code that ends the process or changes its environment runs in a forked
 * child, which reports through its exit status and its stderr. The state registry, event bus and
 * task pool are tested directly in this process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <thread>

#include "app/event_bus.hpp"
#include "app/generated_context.hpp"
#include "app/run.hpp"
#include "app/setup.hpp"
#include "app/state_registry.hpp"
#include "db/schema_cache_manager.hpp"
#include "db_manager/db_manager.hpp"
#include "platform/credentials/in_memory_credential_store.hpp"
#include "platform/runtime/task_pool.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"
#include "workspace/config_manager.hpp"
#include "workspace/script_manager.hpp"

namespace kavrin::app {
namespace {

// An empty result means that PATH is to be left alone, which is not the same as setting it to an
// empty text.
TEST(PathRule, PrependsTheTrimmedFolder) {
  struct Case {
    std::optional<std::string> setting;
    const char* path;
    std::optional<std::string> expected;
  };
  // Trimming covers Unicode blanks too, so a setting made only of them counts as none. A missing
  // PATH, or one that is not valid UTF-8, counts as empty and leaves "/opt/oci:". The last setting
  // needs its length of 9, because a plain literal would stop at the NUL; such a folder is
  // refused, as an environment value cannot hold a NUL.
  const Case cases[] = {
      {std::nullopt, "/usr/bin:/bin", std::nullopt},
      {"", "/usr/bin:/bin", std::nullopt},
      {" \t\u3000 ", "/usr/bin:/bin", std::nullopt},
      {" /opt/oci ", "/usr/bin:/bin", "/opt/oci:/usr/bin:/bin"},
      {"\u00a0/opt/oci\u2003", "/usr/bin", "/opt/oci:/usr/bin"},
      {"/opt/oci", nullptr, "/opt/oci:"},
      {"/opt/oci", "/bin\xff", "/opt/oci:"},
      {std::string("/opt/\0oci", 9), "/bin", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("<none>"));
    EXPECT_EQ(path_with_oracle_lib_dir(c.setting, c.path), c.expected);
  }
}

TEST(GeneratedContext, ConfigurationAndFrontEnd) {
  auto context = build_generated_context();
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context->config.identifier, "com.orlenk.kavrin-desk");
  EXPECT_EQ(context->config.version.major, 0u);
  EXPECT_EQ(context->config.version.minor, 5u);
  EXPECT_EQ(context->config.version.patch, 1u);
  EXPECT_EQ(context->config.main_window.label, "main");
  EXPECT_EQ(context->config.main_window.width, 1200);
  EXPECT_EQ(context->config.main_window.height, 900);
  EXPECT_EQ(context->config.development_url.port, 1424);
  ASSERT_NE(context->assets, nullptr);
  EXPECT_TRUE(context->assets->contains("/index.html"));
  // A version needs exactly three numbers, and a leading zero as in "0.05.1" is refused.
  for (auto bad : {"0.5", "0.5.1.2", "a.b.c", "0.05.1", "", "1..2"}) EXPECT_FALSE(parse_version(bad).ok()) << bad;
  // The scheme, the host and the port must all be written out, and 99999 is above the highest
  // port, 65535.
  for (auto bad : {"localhost:1424", "http://localhost/", "http://:1424/", "http://h:99999/"}) {
    EXPECT_FALSE(parse_development_url(bad).ok()) << bad;
  }
}

// Stands in for the real window shell: run returns at once with the chosen result and calls none
// of the callbacks, so the tests see only how the caller handles that result.
class FailingShell final : public Shell {
 public:
  explicit FailingShell(bool fail_setup) : fail_setup_(fail_setup) {}
  WindowHost& windows() override { return windows_; }
  Status run(const GeneratedContext&, ShellCallbacks) override {
    if (fail_setup_) return make_error("setup failed: Could not create the log folder");
    return {};
  }

 private:
  bool fail_setup_;
  testing::RecordingWindows windows_;
};

struct ChildOutcome {
  // Stays -1 if the child was ended by a signal, so a crash cannot pass for an expected exit code.
  int exit_status = -1;
  std::string stderr_text;
};

// Runs `body` in a child process and collects its exit status and stderr.
template <class F>
ChildOutcome in_child(F body) {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  // The child gets a copy of this process, so its exit and its environment changes leave the other
  // tests untouched.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[0]);
    body();
    // Reached only if the body returns. No test expects 77, so a run that comes back to its caller
    // is noticed. _exit skips the exit handlers and buffers copied from the parent.
    _exit(77);
  }
  // The parent must close its own write end, or the reads below would never see the end of the
  // file.
  close(pipe_fds[1]);
  ChildOutcome outcome;
  char buffer[512];
  // The pipe is emptied before waitpid: a child that wrote more than the pipe holds would
  // otherwise block while the parent waited for its end.
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) outcome.stderr_text.append(buffer, size_t(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// The line feed inside the error text becomes a space, which keeps the report on one line.
TEST(Run, FailingContextBuilderPrintsOneLineAndExits101) {
  auto outcome = in_child([&] {
    FailingShell shell(false);
    run(shell, [] () -> Result<GeneratedContext> { return make_error("asset table\nis damaged"); });
  });
  EXPECT_EQ(outcome.exit_status, 101);
  EXPECT_EQ(outcome.stderr_text,
            "the generated application context panicked during its creation: asset table is damaged\n");
}

// The builder runs on a thread of its own, where an uncaught exception would end the process by a
// signal. Status 101 shows that it was caught and reported.
TEST(Run, ThrowingContextBuilderAlsoExits101) {
  auto outcome = in_child([&] {
    FailingShell shell(false);
    run(shell, []() -> Result<GeneratedContext> { throw std::runtime_error("boom"); });
  });
  EXPECT_EQ(outcome.exit_status, 101);
  EXPECT_EQ(outcome.stderr_text, "the generated application context panicked during its creation: boom\n");
}

TEST(Run, ContextBuilderRunsOnItsOwnThreadWithAnEightMebibyteStack) {
  auto outcome = in_child([&] {
    FailingShell shell(false);
    run(shell, []() -> Result<GeneratedContext> {
      // Touch most of the 8 MiB: the default thread stack would not hold it.
      volatile char big[6 * 1024 * 1024];
      // Writing to both ends through volatile keeps the array from being optimised away. On a
      // stack that is too small the child would die by a signal and report -1.
      big[0] = 1;
      big[sizeof big - 1] = 1;
      char name[32] = {};
      // The thread's name comes back inside the error text, the one channel from here to the
      // parent.
      pthread_getname_np(pthread_self(), name, sizeof name);
      return make_error(std::string("ran on ") + name);
    });
  });
  EXPECT_EQ(outcome.exit_status, 101);
  EXPECT_EQ(outcome.stderr_text, "the generated application context panicked during its creation: ran on gen-context\n");
}

TEST(Run, ShellFailureExits101AndSuccessExits0) {
  auto failed = in_child([&] {
    FailingShell shell(true);
    run(shell);
  });
  EXPECT_EQ(failed.exit_status, 101);
  EXPECT_EQ(failed.stderr_text, "error while running the application: setup failed: Could not create the log folder\n");
  // Even on success run ends the process itself; had it returned, the status would be 77.
  auto fine = in_child([&] {
    FailingShell shell(false);
    run(shell);
  });
  EXPECT_EQ(fine.exit_status, 0);
  EXPECT_EQ(fine.stderr_text, "");
}

TEST(StateRegistry, OneObjectPerTypeNeverReplaced) {
  StateRegistry registry;
  struct A {
    int v;
  };
  struct B {};
  EXPECT_EQ(registry.try_get<A>(), nullptr);
  auto first = std::make_shared<A>(A{1});
  EXPECT_TRUE(registry.manage(first));
  // The second object of the same type is turned down and the first stays, so whoever already
  // holds it keeps the current one.
  EXPECT_FALSE(registry.manage(std::make_shared<A>(A{2})));
  EXPECT_EQ(registry.try_get<A>()->v, 1);
  EXPECT_EQ(registry.try_get<B>(), nullptr);
}

TEST(EventBus, EverySubscriberSeesOneOrderAcrossThreads) {
  EventBus bus;
  std::mutex m;
  std::vector<uint64_t> first, second;
  bus.subscribe([&](const Event& e) { std::lock_guard l(m); first.push_back(e.sequence); });
  bus.subscribe([&](const Event& e) { std::lock_guard l(m); second.push_back(e.sequence); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) bus.emit("tick", i);
    });
  }
  // After the joins no thread emits any more, so both lists can be read without the lock.
  for (auto& t : threads) t.join();
  ASSERT_EQ(first.size(), 800u);
  // Four threads with 200 events each give 800. Equal lists show one common order, and the sorted
  // check shows that events are delivered in the order of their sequence numbers.
  EXPECT_EQ(first, second);
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
}

TEST(EventBus, TargetedEventsCarryTheirLabel) {
  EventBus bus;
  std::vector<Event> seen;
  auto id = bus.subscribe([&](const Event& e) { seen.push_back(e); });
  bus.emit_to("import", "import-progress", Json{{"current", 1}});
  bus.emit("ai-progress", "Loading");
  // Events sent after this must not arrive, so the list stays at two. A plain subscriber also gets
  // the targeted event, with the label in target.
  bus.unsubscribe(id);
  bus.emit("after", nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, std::optional<std::string>("import"));
  EXPECT_EQ(seen[1].target, std::nullopt);
  EXPECT_EQ(seen[1].payload, Json("Loading"));
}

TEST(TaskPool, GrowsSoBlockedTasksNeverStarveOthers) {
  // More tasks than any fixed small pool would have, all blocked at once.
  constexpr int kTasks = 24;
  // No task gets past the latch until all 24 have arrived, so a pool with fewer threads would
  // leave them waiting for each other.
  std::latch all_started(kTasks);
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    runtime::spawn([&](std::stop_token) {
      all_started.arrive_and_wait();
      ++done;
    });
  }
  // Polls for at most about 10 seconds (2000 times 5 ms), so a failure shows in the check below
  // instead of hanging here.
  for (int i = 0; i < 2000 && done.load() < kTasks; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_GE(runtime::pool_thread_count(), size_t(kTasks));
}

TEST(TaskPool, AbortHandleStopsItsTask) {
  std::atomic<bool> stopped{false};
  std::latch started(1);
  auto handle = runtime::spawn([&](std::stop_token token) {
    started.count_down();
    while (!token.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stopped = true;
  });
  // Waits until the task is running, so that abort has a live loop to stop. The task ends by
  // polling its token.
  started.wait();
  handle.abort();
  for (int i = 0; i < 2000 && !stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(stopped.load());
  EXPECT_TRUE(handle.abort_requested());
}

TEST(SetupHook, RegistersTheManagersAppliesThePathRuleAndInstallsTheLog) {
  auto outcome = in_child([&] {
    // The process number keeps the folders of test runs at the same time apart.
    const std::string dir = "/tmp/kavrin-setup-" + std::to_string(getpid());
    const std::filesystem::path settings_dir = dir + "/settings";
    std::filesystem::create_directories(settings_dir);
    testing::spit(settings_dir / "settings.json", R"({"oracleLibDir": " /opt/oci "})");
    // Must be set before the hook runs, as the log folder checked further down lies under it. The
    // fixed PATH makes the expected value exact.
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    setenv("PATH", "/usr/bin:/bin", 1);
    testing::AppFixture fixture;
    auto status = setup_hook(fixture.handle, SetupInputs{SettingsFolderCandidates{settings_dir},
                                                         std::make_shared<InMemoryCredentialStore>()});
    // Each check has its own exit code, so the status tells the parent which one failed: 1 is the
    // hook itself, 3 a missing manager, 4 the settings file, 5 PATH, 6 the cache and 2 the log.
    if (!status.ok()) _exit(1);
    if (!fixture.state.try_get<SettingsManager>() || !fixture.state.try_get<DbManager>() ||
        !fixture.state.try_get<ConfigManager>() || !fixture.state.try_get<ScriptManager>())
      _exit(3);
    if (fixture.state.try_get<SettingsManager>()->settings_file() != settings_dir / "settings.json") _exit(4);
    if (std::string_view(std::getenv("PATH")) != "/opt/oci:/usr/bin:/bin") _exit(5);
    auto cache = fixture.state.try_get<SchemaCacheManager>();
    if (!cache || !cache->set_cache("c1", "[]").ok() ||
        !std::filesystem::exists(settings_dir / "cache" / "schema_cache.db"))
      _exit(6);
    // Looked up before the folder is removed, because the log lies inside it.
    bool exists = std::filesystem::exists(dir + "/com.orlenk.kavrin-desk/logs/Kavrin.log");
    std::filesystem::remove_all(dir);
    _exit(exists ? 0 : 2);
  });
  EXPECT_EQ(outcome.exit_status, 0) << outcome.stderr_text;
}

TEST(SetupHook, ASchemaCacheThatCannotOpenIsRegisteredClosed) {
  auto outcome = in_child([&] {
    const std::string dir = "/tmp/kavrin-setup-cache-" + std::to_string(getpid());
    const std::filesystem::path settings_dir = dir + "/settings";
    std::filesystem::create_directories(settings_dir);
    // The data folder is a file: no cache folder can be made inside it.
    testing::spit(dir + "/data-file", "x");
    testing::spit(settings_dir / "settings.json", R"({"appDataPath": ")" + dir + R"(/data-file"})");
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    testing::AppFixture fixture;
    auto status = setup_hook(fixture.handle, SetupInputs{SettingsFolderCandidates{settings_dir},
                                                         std::make_shared<InMemoryCredentialStore>()});
    auto cache = fixture.state.try_get<SchemaCacheManager>();
    bool closed = false;
    if (cache) {
      // The manager is registered all the same, and a read from it returns this error. Exit code 1
      // means that the hook failed, which a cache that cannot open must not cause, and 2 that the
      // cache was not closed.
      auto read = cache->get_cache("c1", std::nullopt);
      closed = !read.ok() && read.error() == "SchemaCacheManager not initialized";
    }
    std::filesystem::remove_all(dir);
    _exit(!status.ok() ? 1 : closed ? 0 : 2);
  });
  EXPECT_EQ(outcome.exit_status, 0) << outcome.stderr_text;
}

TEST(SetupHook, StopsWhenNoSettingsFolderQualifies) {
  testing::AppFixture fixture;
  // The first candidate is absent and the second carries an error, whose text must end the hook's
  // message. The hook stops before it registers the settings manager, so this test needs no child
  // process.
  SettingsFolderCandidates nowhere{std::nullopt, make_error("HOME is not set")};
  auto status = setup_hook(fixture.handle, SetupInputs{nowhere, std::make_shared<InMemoryCredentialStore>()});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Could not find app config directory: HOME is not set");
  EXPECT_EQ(fixture.state.try_get<SettingsManager>(), nullptr);
}

}  // namespace
}  // namespace kavrin::app
