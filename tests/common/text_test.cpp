#include "common/text.hpp"

#include <gtest/gtest.h>

using namespace kavrin::text;

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode("\xC2\xA0 \t abc \xE2\x80\x83\n"), "abc");  // NBSP, EM SPACE
  EXPECT_EQ(trim_unicode(" \xE2\x80\x8B"), "\xE2\x80\x8B");           // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(trim_unicode("\xFF a \xFF"), "\xFF a \xFF");               // invalid bytes are kept
}

TEST(Text, UpperCasesWithFullMapping) {
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_upper("select é"), "SELECT É");
}

TEST(Text, SplitsAtUnicodeSpaceRuns) {
  auto t = split_unicode_whitespace("  a\xC2\xA0\xC2\xA0 b\tc ");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], "a");
  EXPECT_EQ(t[1], "b");
  EXPECT_EQ(t[2], "c");
}

TEST(Text, LossyUtf8ReplacesInvalidSequences) {
  EXPECT_TRUE(is_valid_utf8("héllo"));
  EXPECT_FALSE(is_valid_utf8("h\xC3"));
  // A bad or good sequence at every place around the eight-byte ASCII steps.
  for (size_t ascii = 0; ascii < 20; ++ascii) {
    const std::string run(ascii, 'a');
    EXPECT_FALSE(is_valid_utf8(run + "\xC3" + run)) << ascii;
    EXPECT_FALSE(is_valid_utf8(run + "\xFF")) << ascii;
    EXPECT_TRUE(is_valid_utf8(run + "\xC3\xA9" + run)) << ascii;
  }
  EXPECT_EQ(lossy_utf8("a\xFF" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate half: maximal subparts
}
