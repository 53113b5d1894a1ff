#pragma once
// Unicode text helpers shared across the core (ICU underneath).

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kavrin::text {

// True when `cp` has the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// Removes Unicode white space from both ends.
std::string_view trim_unicode(std::string_view s);

// Full Unicode upper-casing (one character may become several, "ß" -> "SS").
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

// Splits at runs of Unicode white space; empty tokens are dropped.
std::vector<std::string_view> split_unicode_whitespace(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Decodes bytes as UTF-8, each invalid sequence becoming U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// ASCII-only helpers for protocol and SQL keywords.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);

// A wait for a message: "30 seconds" when whole, else "250 ms".
std::string duration_words(std::chrono::milliseconds span);

}  // namespace kavrin::text
