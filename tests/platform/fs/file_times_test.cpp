/*
 * Checks that the times read for a new file lie around the moment of its creation, that they
 * format to UTC text which parses back, and that a missing file gives the system's message.
 */
#include <ctime>

#include <gtest/gtest.h>

#include "platform/fs/file_times.hpp"
#include "platform/fs/file_io.hpp"
#include "support/temp_dir.hpp"

using namespace kavrin;
using kavrin::testing::TempDir;

TEST(FileTimes, BirthAndModificationOfAFreshFile) {
  TempDir dir;
  auto file = dir / "a.sql";
  const int64_t before = std::time(nullptr);
  ASSERT_TRUE(files::write_file_in_place(file, "x").ok());
  auto t = files::read_file_times(file);
  ASSERT_TRUE(t.ok()) << t.error();
  // One second of slack on both sides covers clocks that round differently.
  EXPECT_GE(t->created.seconds, before - 1);
  EXPECT_LE(t->created.seconds, std::time(nullptr) + 1);
  EXPECT_LE(t->created, t->modified);
  const std::string text = rfc3339::format_utc(t->created);
  // The last six characters are the offset, so UTC has to be written as "+00:00" and not as "Z".
  EXPECT_EQ(text.substr(text.size() - 6), "+00:00");
  EXPECT_TRUE(rfc3339::parse(text).has_value()) << text;

  auto missing = files::read_file_times(dir / "none.sql");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}
