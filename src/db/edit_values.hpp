#pragma once
// What the SQL backends share when a grid edit sends values back: reading the
// display forms of binary and date-time cells back into what the server
// stores, and the rule that an edit changes exactly one row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kavrin {

// The bytes of "0x" followed by an even number of hex digits (either case);
// nothing for any other text. "0x" alone is the empty byte string.
std::optional<std::string> hex_literal_bytes(std::string_view text);

// True when `text` reads as a hex literal, so a binary value holding that very
// text must be shown as hex to come back unchanged.
inline bool looks_like_hex_literal(std::string_view text) { return hex_literal_bytes(text).has_value(); }

// "YYYY-MM-DDTHH:MM:SS[.fraction]+00:00" (the form UTC date-times are shown
// in) as "YYYY-MM-DD HH:MM:SS[.fraction]"; nothing for any other text.
std::optional<std::string> utc_rfc3339_to_sql(std::string_view text);

// A PostgreSQL date or timestamp as the grid shows it (astronomical years:
// -43 is 44 BC; a year past 9999 with its "+") in the form the server reads:
// "0044-03-15 BC", "10000-01-01". Nothing for an ordinary date, which the
// server reads as it is shown.
std::optional<std::string> pg_dated_text(std::string_view shown);

inline constexpr std::string_view kEditMatchedNoRow =
    "No row was changed: no row matches the key values (the row may have been changed or deleted meanwhile).";

// Success for exactly one matched row; otherwise the text the user sees.
// Several matches mean the key does not identify the row, and the caller has
// already rolled the change back.
Status check_one_row(uint64_t matched);

}  // namespace kavrin
