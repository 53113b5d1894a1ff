#pragma once
// A MongoDB query as the editor holds it: a collection name, then a JSON filter.

#include <optional>
#include <string>
#include <string_view>

#include <bson/bson.h>

namespace kavrin::mongo {

// A query text split into its collection and filter.
struct QueryText {
  std::string collection;
  std::optional<std::string> filter;
};

// Trims the text; the first space (U+0020 only) ends the collection name, and
// the rest, trimmed again, is the filter text.
QueryText split_query_text(std::string_view query);

// The filter document of a filter text; an absent, unreadable or non-object
// filter is the empty document, which matches everything.
void filter_from_text(const std::optional<std::string>& filter_text, bson_t* filter);

}  // namespace kavrin::mongo
