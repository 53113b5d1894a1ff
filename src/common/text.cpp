/*
 * Handles text at two levels: white space, decoding and full case mapping go through ICU, while
 * the ascii functions change or compare single bytes. Trimming, splitting, validating and
 * repairing walk the text with next_code_point, which moves an index forward and gives a negative
 * value for a malformed sequence. Trimming and splitting return views into the caller's text,
 * which must therefore outlive the results.
 */
#include "common/text.hpp"

#include <cstring>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

namespace kavrin::text {
namespace {

// Decodes one code point at `i`; returns -1 for an invalid sequence and
// advances `i` past the bytes consumed.
int32_t next_code_point(std::string_view s, size_t& i) {
  int32_t length = static_cast<int32_t>(s.size());
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  // Reads the first byte without a bounds check, so callers must pass an `i` below the size.
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, length, c);
  i = static_cast<size_t>(pos);
  return c;
}

std::string from_unicode(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

bool is_unicode_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    int32_t c = next_code_point(s, next);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the previous code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t probe = start;
    int32_t c = next_code_point(s, probe);
    // The code point must end exactly at `end`. For a space followed by a stray 0x80, the step
    // back lands on the space, whose decoding ends one byte early, so trimming stops and the stray
    // byte is kept.
    if (c < 0 || probe != end || !u_isUWhiteSpace(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string to_upper(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result the same on every machine; under Turkish rules "i" would
  // become a dotted capital.
  u.toUpper(icu::Locale::getRoot());
  return from_unicode(u);
}

std::string to_lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  return from_unicode(u);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  size_t token_start = std::string_view::npos;
  while (i < s.size()) {
    size_t start = i;
    int32_t c = next_code_point(s, i);
    // A malformed sequence counts as token text, so its bytes stay in the returned views.
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space) {
      if (token_start != std::string_view::npos) {
        tokens.push_back(s.substr(token_start, start - token_start));
        token_start = std::string_view::npos;
      }
    } else if (token_start == std::string_view::npos) {
      token_start = start;
    }
  }
  if (token_start != std::string_view::npos) tokens.push_back(s.substr(token_start));
  return tokens;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Eight bytes at a time while they are ASCII, as most text is.
    uint64_t word;
    while (i + sizeof word <= s.size()) {
      std::memcpy(&word, s.data() + i, sizeof word);
      // Tests the top bit of all eight bytes at once, whatever the byte order. A word with a
      // non-ASCII byte is left to the single steps below.
      if (word & 0x8080808080808080ULL) break;
      i += sizeof word;
    }
    // The loop above may have used up the text, and s[i] would then be past the end.
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (next_code_point(s, i) < 0) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    size_t start = i;
    // The index moves on even when decoding fails, so the loop ends: "A", 0xFF, "B" becomes "A",
    // one replacement character, "B".
    if (next_code_point(bytes, i) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

// Bytes outside A to Z are copied as they are, so multi-byte UTF-8 characters come through
// unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // ASCII folding never changes a length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  // The size test keeps substr from yielding a shorter piece; an empty prefix matches any text.
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

std::string duration_words(std::chrono::milliseconds span) {
  const auto ms = span.count();
  // 1500 gives "1500 ms", 2000 gives "2 seconds" and zero gives "0 seconds".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
}

}  // namespace kavrin::text
