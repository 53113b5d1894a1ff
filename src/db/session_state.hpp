#pragma once
// Statements that change the session of the pooled connection they run on.
// Every statement may run on another connection of the pool, so such a change
// is undone when the connection goes back, and the user is told so.

#include <string_view>

#include "models/records.hpp"

namespace kavrin {

inline constexpr std::string_view kSessionChangeNotKept =
    "Session changes (SET, USE, search_path) do not carry over to the next statement: each statement runs on a "
    "pooled connection in its original session state. Choose the tab's database or schema instead.";

// True for a statement that sets state of the session it runs in: SET (but
// not SET GLOBAL, PERSIST or PASSWORD, which act beyond the session), USE,
// or a call of set_config(). `upper_query` is the trimmed, upper-cased text.
bool sets_session_state(std::string_view upper_query);

// Adds the note that the change does not carry over to the result of such a statement.
void note_session_message(QueryResult& result, std::string_view upper_query);

}  // namespace kavrin
