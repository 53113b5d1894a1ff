/*
 * Checks the rule that a value used as a file or folder name must be exactly one path segment. A
 * table of values runs through the yes-or-no test, and a separate test covers the variant that
 * returns an error naming the kind of value and the value itself.
 */
#include <gtest/gtest.h>

#include "platform/fs/path_segment.hpp"

using kavrin::files::check_path_segment;
using kavrin::files::is_single_path_segment;

namespace {

struct SegmentCase {
  std::string value;
  bool accepted;
};

class PathSegment : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(PathSegment, AcceptsOnlyOneFolderName) {
  EXPECT_EQ(is_single_path_segment(GetParam().value), GetParam().accepted) << GetParam().value;
}

// Dots are refused just when they are the whole name, "." or "..", so "..a" and "a.." pass. A
// backslash is an ordinary character on Linux. The values with a NUL need an explicit length, or
// they would shrink to "x" and "".
INSTANTIATE_TEST_SUITE_P(Cases, PathSegment,
                         ::testing::Values(SegmentCase{"shop", true}, SegmentCase{"report.sql", true},
                                           SegmentCase{"a b", true}, SegmentCase{"\xc3\xa9t\xc3\xa9", true},
                                           SegmentCase{".hidden", true}, SegmentCase{"..a", true},
                                           SegmentCase{"a..", true}, SegmentCase{"a\\b", true},
                                           SegmentCase{"", false}, SegmentCase{".", false},
                                           SegmentCase{"..", false}, SegmentCase{"a/b", false},
                                           SegmentCase{"/tmp/x", false}, SegmentCase{"/", false},
                                           SegmentCase{"x/", false}, SegmentCase{std::string("x\0y", 3), false},
                                           SegmentCase{std::string("\0", 1), false}));

TEST(PathSegmentError, NamesWhatAndTheValue) {
  auto st = check_path_segment("a/b", "database");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), R"(Invalid database "a/b": it must be a single file or folder name)");
  auto nul = check_path_segment(std::string("x\0y", 3), "tab id");
  ASSERT_FALSE(nul.ok());
  // The value is quoted with its NUL escaped, so the message stays readable and is not cut short.
  EXPECT_NE(nul.error().find(R"("x\u0000y")"), std::string::npos) << nul.error();
  EXPECT_TRUE(check_path_segment("shop", "database").ok());
}

}  // namespace
