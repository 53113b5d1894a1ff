#include <gtest/gtest.h>

#include "models/records.hpp"

namespace kavrin {
namespace {

// Rows held as JSON texts keep each row's own shape, whatever the columns say.
TEST(TextRows, WriteEachRowAsItsOwnValue) {
  QueryResult r;
  r.columns = {"_id"};
  r.column_types = {"Int32"};
  r.rows.set_text_rows({R"({"_id":1})", R"({"_id":2,"extra":[true]})", R"("[Serialization Error: x]")"});
  EXPECT_EQ(r.rows.size(), 3u);
  EXPECT_TRUE(r.rows.holds_text());
  EXPECT_FALSE(r.rows.holds_json());
  std::string out = to_json_compact(r);
  EXPECT_NE(out.find(R"("rows":[{"_id":1},{"_id":2,"extra":[true]},"[Serialization Error: x]"])"), std::string::npos)
      << out;
  EXPECT_EQ(r.rows.row_json(1, r.columns).dump(), R"({"_id":2,"extra":[true]})");
  // Read back, the rows are JSON values again and write the same text.
  auto back = from_json_text<QueryResult>(out);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(to_json_compact(*back), out);
}

}  // namespace
}  // namespace kavrin
