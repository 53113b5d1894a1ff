/*
 * Pins how a MongoDB connection string is put together from host, port and optional credentials,
 * and which database name applies when none is given.
 */
#include "db/mongo/connection_text.hpp"

#include <gtest/gtest.h>

#include "db/connection_url.hpp"

namespace kavrin::mongo {
namespace {

TEST(PercentEncoding, KeepsUnreservedAndEncodesEveryOtherByte) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a@b:c/d e", "a%40b%3Ac%2Fd%20e"},
      {"p%+&?#", "p%25%2B%26%3F%23"},
      {"\xC3\xA9", "%C3%A9"},  // é, byte by byte from UTF-8
      {std::string("\0\xff", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(MongoConnectionText, WithAndWithoutUser) {
  EXPECT_EQ(build_connection_text("db.example", 27017, "", std::nullopt), "mongodb://db.example:27017");
  // Without a user the password is not used.
  EXPECT_EQ(build_connection_text("localhost", 1, "", std::string("secret")), "mongodb://localhost:1");
  // Reserved bytes in the user and password are encoded, so they cannot be taken for the
  // separators around them: the '@' in "p@ss:w/rd" becomes %40, and the only bare '@' is the one
  // before the host.
  EXPECT_EQ(build_connection_text("h", 27018, "ad min", std::string("p@ss:w/rd")),
            "mongodb://ad%20min:p%40ss%3Aw%2Frd@h:27018");
  // A user without a password still gets the ':', with nothing after it.
  EXPECT_EQ(build_connection_text("h", 27017, "u", std::nullopt), "mongodb://u:@h:27017");
}

TEST(MongoConnectionText, DatabaseNameDefaultsToTest) {
  EXPECT_EQ(connection_database_name(std::nullopt), "test");
  EXPECT_EQ(connection_database_name(std::string()), "test");
  EXPECT_EQ(connection_database_name(std::string("shop")), "shop");
}

}  // namespace
}  // namespace kavrin::mongo
