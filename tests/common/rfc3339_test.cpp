/*
 * Pins the conversion between instants and RFC 3339 text in both directions with two tables of
 * cases. Each table feeds one parameterised test: a formatted instant must match its text exactly,
 * and a parsed text must give the expected instant or nothing at all. An instant is a count of
 * seconds since 1970 plus nanoseconds, so texts with different offsets can be compared by value.
 */
#include <gtest/gtest.h>

#include "common/rfc3339.hpp"

using namespace kavrin::rfc3339;

namespace {

// Seconds may be negative: -1 with zero nanos is the last second of 1969.
struct FormatCase {
  int64_t seconds;
  uint32_t nanos;
  const char* text;
};

class Rfc3339Format : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Rfc3339Format, FewestFractionDigitsAndUtcOffset) {
  EXPECT_EQ(format_utc(Instant{GetParam().seconds, GetParam().nanos}), GetParam().text);
}

// The fraction has no digits, three, six or nine, whichever is the shortest that loses nothing:
// 250'000'000 gives .250 and not .25, while a single nanosecond needs all nine.
INSTANTIATE_TEST_SUITE_P(Cases, Rfc3339Format,
                         ::testing::Values(FormatCase{1735787045, 250'000'000, "2025-01-02T03:04:05.250+00:00"},
                                           FormatCase{1735787045, 0, "2025-01-02T03:04:05+00:00"},
                                           FormatCase{1735787045, 123'456'000, "2025-01-02T03:04:05.123456+00:00"},
                                           FormatCase{1735787045, 1, "2025-01-02T03:04:05.000000001+00:00"},
                                           FormatCase{0, 0, "1970-01-01T00:00:00+00:00"},
                                           FormatCase{-1, 0, "1969-12-31T23:59:59+00:00"},
                                           FormatCase{951782400, 0, "2000-02-29T00:00:00+00:00"}));

// An empty expected value means that the text must be refused.
struct ParseCase {
  const char* text;
  std::optional<Instant> expected;
};

class Rfc3339Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Rfc3339Parse, ComparesAsInstants) {
  EXPECT_EQ(parse(GetParam().text), GetParam().expected) << GetParam().text;
}

constexpr int64_t k2020 = 1577836800;  // 2020-01-01T00:00:00Z

// The offset is subtracted: 19:30 at -04:30 is 24:00 UTC, the start of 2020. Digits past the ninth
// are cut off, not rounded. A leap second stays in second 59 with nanos of 1'000'000'000, so it
// does not equal the midnight after it. At the lower edge, 00:01 at +00:01 is exactly the first
// instant of year 0, while 00:00 at +00:01 falls before it and is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rfc3339Parse,
    ::testing::Values(ParseCase{"2020-01-01T00:00:00Z", Instant{k2020, 0}},
                      ParseCase{"2020-01-01t00:00:00z", Instant{k2020, 0}},
                      ParseCase{"2020-01-01 00:00:00Z", Instant{k2020, 0}},
                      ParseCase{"2020-01-01T07:00:00+07:00", Instant{k2020, 0}},
                      ParseCase{"2019-12-31T19:30:00-04:30", Instant{k2020, 0}},
                      ParseCase{"2020-01-01T00:00:00.5Z", Instant{k2020, 500'000'000}},
                      ParseCase{"2020-01-01T00:00:00.123456789123Z", Instant{k2020, 123'456'789}},
                      ParseCase{"2016-12-31T23:59:60Z", Instant{1483228799, 1'000'000'000}},
                      ParseCase{"0000-01-01T00:00:00Z", Instant{-62167219200, 0}},
                      ParseCase{"not a date", std::nullopt}, ParseCase{"2020-01-01", std::nullopt},
                      ParseCase{"2020-01-01T00:00:00", std::nullopt},
                      ParseCase{"2020-02-30T00:00:00Z", std::nullopt},
                      ParseCase{"2021-02-29T00:00:00Z", std::nullopt},
                      ParseCase{"2020-01-01T24:00:00Z", std::nullopt},
                      ParseCase{"2020-01-01T00:00:00.Z", std::nullopt},
                      ParseCase{"2020-01-01T00:00:00+0700", std::nullopt},
                      ParseCase{"2020-01-01T00:00:00Z ", std::nullopt},
                      ParseCase{"2020-1-01T00:00:00Z", std::nullopt},
                      // Their UTC form would fall outside years 0000-9999.
                      ParseCase{"9999-12-31 23:59:59.999999999-23:59", std::nullopt},
                      ParseCase{"9999-12-31T23:59:60Z", std::nullopt},
                      ParseCase{"0000-01-01T00:00:00+00:01", std::nullopt},
                      ParseCase{"9999-12-31T23:59:59.999999999Z", Instant{253402300799, 999999999}},
                      ParseCase{"0000-01-01T00:01:00+00:01", Instant{-62167219200, 0}}));

}  // namespace
