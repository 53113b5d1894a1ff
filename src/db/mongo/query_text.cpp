/*
 * Turns the editor's text into a collection name and a BSON filter. The text is split first; the
 * filter part is then parsed and appended member by member, and a failure gives the empty filter
 * instead of an error.
 */
#include "db/mongo/query_text.hpp"

#include "common/text.hpp"
#include "db/mongo/json_to_bson.hpp"
#include "models/json_text.hpp"

namespace kavrin::mongo {

// "users {"a":1}" gives "users" and "{"a":1}"; "users" alone has no filter.
QueryText split_query_text(std::string_view query) {
  std::string_view trimmed = text::trim_unicode(query);
  size_t space = trimmed.find(' ');
  if (space == std::string_view::npos) return {std::string(trimmed), std::nullopt};
  return {std::string(trimmed.substr(0, space)), std::string(text::trim_unicode(trimmed.substr(space + 1)))};
}

void filter_from_text(const std::optional<std::string>& filter_text, bson_t* filter) {
  // Drops earlier content, so the document must already be initialised.
  bson_reinit(filter);
  if (!filter_text) return;
  auto parsed = parse_json(*filter_text);
  if (!parsed || !parsed->is_object()) return;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (!append_json(filter, it.key(), it.value())) {
      // A member that cannot convert makes the whole filter the empty one.
      bson_reinit(filter);
      return;
    }
  }
}

}  // namespace kavrin::mongo
