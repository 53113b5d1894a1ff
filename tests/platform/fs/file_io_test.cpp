/*
 * Checks the file writers and the text reader against a real file system, with each test working
 * in a temporary folder of its own. The atomic writers must replace the target as a whole: after a
 * success the new bytes are there and no temporary remains, and after an error or a killed process
 * the old bytes are. Replacement also settles the mode bits, what happens to a symbolic link and,
 * in one variant, the creation time. The in-place writer is the opposite case and must keep the
 * same inode. Failures are compared by their exact system text.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "platform/fs/file_io.hpp"
#include "platform/fs/file_times.hpp"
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

// Gives 0 when the file cannot be read, which matches none of the modes expected below, so a
// missing file fails the check too.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(AtomicWrite, CreatesAndReplacesWithoutLeavingTemporaries) {
  TempDir dir;
  auto target = dir / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "first").ok());
  EXPECT_EQ(slurp(target), "first");
  // The explicit length keeps the NUL in the middle, so a writer that treats its content as a C
  // string would be caught.
  ASSERT_TRUE(write_file_atomic(target, std::string("se\0cond", 7)).ok());
  EXPECT_EQ(slurp(target), std::string("se\0cond", 7));
  ASSERT_TRUE(write_file_atomic(target, "").ok());
  EXPECT_EQ(slurp(target), "");
  // Three writes must leave a single entry, the target itself; a forgotten temporary would raise
  // the count.
  EXPECT_EQ(entry_count(dir.path()), 1u);
}

TEST(AtomicWrite, KeepsPermissionsAndReplacesALinkInsteadOfFollowingIt) {
  TempDir dir;
  auto real = dir / "real.json";
  spit(real, "old");
  ::chmod(real.c_str(), 0640);
  ASSERT_TRUE(write_file_atomic(real, "kept bits").ok());
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // group and others lose their bits
  auto link = dir / "link.json";
  stdfs::create_symlink(real, link);
  ASSERT_TRUE(write_file_atomic(link, "new").ok());
  // The link's own directory entry is replaced by a regular file. The old target keeps its
  // content, which shows that the write did not go through the link.
  EXPECT_FALSE(stdfs::is_symlink(link));
  EXPECT_EQ(slurp(link), "new");
  EXPECT_EQ(slurp(real), "kept bits");
  EXPECT_EQ(mode_of(link), 0600u);
}

TEST(AtomicWrite, DataFilesAndFoldersAreTheOwnersOnly) {
  TempDir dir;
  // The mask is fixed so the result does not depend on the caller's. With 022, plain creation
  // would give 0755 folders and 0644 files, so the 0700 and 0600 expected below must come from the
  // functions themselves. The mask belongs to the whole process and is put back afterwards.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(create_private_directories(dir / "data" / "history").ok());
  ASSERT_TRUE(write_file_atomic(dir / "data" / "settings.json", "{}").ok());
  // A file an older version left readable by others loses that at its next write.
  spit(dir / "data" / "connections.json", "[]");
  ::chmod((dir / "data" / "connections.json").c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(dir / "data" / "connections.json", "[1]").ok());
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  EXPECT_EQ(mode_of(dir / "data" / "history"), 0700u);
  EXPECT_EQ(mode_of(dir / "data" / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "data" / "connections.json"), 0600u);
}

TEST(AtomicWrite, KeepingTheCreationTimeAcrossReplacements) {
  TempDir dir;
  auto target = dir / "s.sql";
  ASSERT_TRUE(write_file_atomic_keeping_creation(target, "one").ok());
  std::string before = kavrin::rfc3339::format_utc(read_file_times(target)->created);
  // Time has to pass, or a file created anew could show the same creation time and hide a loss.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(write_file_atomic_keeping_creation(target, "two").ok());
  // The second replacement matters: it must hand on the first file's time, not the moment the
  // previous replacement was made.
  ASSERT_TRUE(write_file_atomic_keeping_creation(target, "three").ok());
  EXPECT_EQ(kavrin::rfc3339::format_utc(read_file_times(target)->created), before);
  EXPECT_EQ(slurp(target), "three");
}

TEST(AtomicWrite, TemporaryNamesAreOursOnly) {
  EXPECT_TRUE(is_atomic_temp_name(".settings.json.tmp-123-0"));
  // The name itself may contain ".tmp-"; what counts is the ending of two numbers.
  EXPECT_TRUE(is_atomic_temp_name(".a.tmp-b.sql.tmp-9-12"));
  // Each entry breaks one part of the pattern: the leading dot, the second number, the first
  // number, digits only, nothing after the numbers, or a name in front of them.
  for (const char* other : {"settings.json.tmp-123-0", ".x.tmp-123-", ".x.tmp--1", ".x.tmp-12a-1", ".x.tmp-1-2.sql",
                            ".tmp-1-2", "20250101_120000.sql", ""}) {
    EXPECT_FALSE(is_atomic_temp_name(other)) << other;
  }
}

TEST(AtomicWrite, FailuresGiveTheSystemTextAndKeepTheOldFile) {
  TempDir dir;
  auto missing = write_file_atomic(dir / "no-such-folder" / "f.json", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");

  auto target = dir / "f.json";
  spit(target, "old");
  // Freezing the folder makes creating or renaming entries in it fail with EPERM, even for root,
  // whom mode bits would not stop.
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
  // At 64 MiB the content is far above the child's 1 MiB limit, so the write cannot finish.
  const std::string big(64u << 20, 'x');

  // The writer dies part-way through deterministically: the file-size limit
  // kills it (SIGXFSZ) once its temporary file reaches 1 MiB.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Both the soft and the hard limit are 1 MiB. They are set in the child, so the test process
    // keeps its own.
    struct rlimit limit {1u << 20, 1u << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto st = write_file_atomic(target, big);
    ::_exit(st.ok() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Either end is accepted, death by the signal or a reported error; only a clean exit with 0
  // would mean that the write went through.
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
  // The same inode number means that the file was truncated and rewritten, not replaced, so links
  // and open handles still reach it.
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

  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  spit(dir / "bad.txt", "\xff\xfe");
  auto bad = read_text_file(dir / "bad.txt");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");

  // Linux lets a folder be opened for reading and fails at the first read, so the reader must
  // report read errors as well as open errors.
  auto folder = read_text_file(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory");
}

}  // namespace
