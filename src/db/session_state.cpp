/*
 * Decides from a statement's text whether it changes session state and, if so, appends a note to
 * its result. The test compares plain text without parsing SQL, so it relies on the caller having
 * trimmed and upper-cased the query.
 */
#include "db/session_state.hpp"

#include <array>

namespace kavrin {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The word that starts `text` ends there: at a blank, the end, or (for USE) a quoted name.
bool starts_with_word(std::string_view text, std::string_view word) {
  if (!text.starts_with(word)) return false;
  if (text.size() == word.size()) return true;
  const char next = text[word.size()];
  // The '@' lets SET@X = 1 count as SET, while a longer word such as SETTINGS does not.
  return is_space(next) || next == '`' || next == '@';
}

std::string_view after_word(std::string_view text, size_t length) {
  text.remove_prefix(length);
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

}  // namespace

bool sets_session_state(std::string_view upper_query) {
  if (starts_with_word(upper_query, "USE")) return true;
  if (starts_with_word(upper_query, "SET")) {
    const std::string_view rest = after_word(upper_query, 3);
    // PERSIST_ONLY needs its own entry because '_' does not end the word PERSIST.
    static constexpr std::array<std::string_view, 5> kBeyondSession = {"GLOBAL", "PERSIST", "PERSIST_ONLY",
                                                                       "PASSWORD", "DEFAULT ROLE"};
    for (std::string_view word : kBeyondSession) {
      if (starts_with_word(rest, word)) return false;
    }
    return !rest.starts_with("@@GLOBAL.");
  }
  // Searched for anywhere, since the call sits inside another statement, as in SELECT
  // SET_CONFIG(...).
  return upper_query.find("SET_CONFIG") != std::string_view::npos;
}

void note_session_message(QueryResult& result, std::string_view upper_query) {
  if (!sets_session_state(upper_query)) return;
  if (!result.messages) result.messages.emplace();
  result.messages->emplace_back(kSessionChangeNotKept);
}

}  // namespace kavrin
