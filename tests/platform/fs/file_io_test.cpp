#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include "platform/fs/file_io.hpp"
#include "support/temp_dir.hpp"

using namespace kavrin::files;
using kavrin::testing::ImmutableFolder;
using kavrin::testing::slurp;
using kavrin::testing::spit;
using kavrin::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

size_t entry_count(const stdfs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir)) ++n;
  return n;
}

TEST(AtomicWrite, CreatesAndReplacesWithoutLeavingTemporaries) {
  TempDir dir;
  auto target = dir / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "first").ok());
  EXPECT_EQ(slurp(target), "first");
  ASSERT_TRUE(write_file_atomic(target, std::string("se\0cond", 7)).ok());
  EXPECT_EQ(slurp(target), std::string("se\0cond", 7));
  ASSERT_TRUE(write_file_atomic(target, "").ok());
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(entry_count(dir.path()), 1u);
}

TEST(AtomicWrite, KeepsPermissionsAndWritesThroughALink) {
  TempDir dir;
  auto real = dir / "real.json";
  spit(real, "old");
  ::chmod(real.c_str(), 0600);
  auto link = dir / "link.json";
  stdfs::create_symlink(real, link);
  ASSERT_TRUE(write_file_atomic(link, "new").ok());
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_EQ(slurp(real), "new");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, FailuresGiveTheSystemTextAndKeepTheOldFile) {
  TempDir dir;
  auto missing = write_file_atomic(dir / "no-such-folder" / "f.json", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");

  auto target = dir / "f.json";
  spit(target, "old");
  ImmutableFolder frozen(dir.path());
  if (!frozen.active()) GTEST_SKIP() << "immutable attribute not available";
  auto st = write_file_atomic(target, "new");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Operation not permitted");
  EXPECT_EQ(slurp(target), "old");
}

TEST(AtomicWrite, ProcessKilledMidWriteLeavesTheOldFileWhole) {
  TempDir dir;
  auto target = dir / "connections.json";
  spit(target, "[old content]");
  const std::string big(64u << 20, 'x');

  // The writer dies part-way through deterministically: the file-size limit
  // kills it (SIGXFSZ) once its temporary file reaches 1 MiB.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit limit {1u << 20, 1u << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto st = write_file_atomic(target, big);
    ::_exit(st.ok() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write cannot have succeeded";
  EXPECT_EQ(slurp(target), "[old content]");
}

TEST(WriteInPlace, TruncatesTheSameFile) {
  TempDir dir;
  auto target = dir / "report.sql";
  ASSERT_TRUE(write_file_in_place(target, "a long first text").ok());
  struct stat before {};
  ::stat(target.c_str(), &before);
  ASSERT_TRUE(write_file_in_place(target, "short").ok());
  struct stat after {};
  ::stat(target.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(slurp(target), "short");
}

TEST(ReadTextFile, GivesTheTextOrTheSystemsMessage) {
  TempDir dir;
  spit(dir / "ok.txt", "h\xc3\xa9llo");
  auto ok = read_text_file(dir / "ok.txt");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "h\xc3\xa9llo");

  auto missing = read_text_file(dir / "none.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");

  spit(dir / "bad.txt", "\xff\xfe");
  auto bad = read_text_file(dir / "bad.txt");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");

  auto folder = read_text_file(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory");
}

}  // namespace
