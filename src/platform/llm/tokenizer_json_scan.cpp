/*
 * Walks the text once with a cursor, collecting the vocab and merges entries of the "model" object
 * into `parts` and noting the byte span of both values. Scanner's methods share that cursor, `p_`;
 * read_vocab and read_merges drive it entry by entry, and scan_tokenizer_json drives the whole,
 * then cuts the two spans out to build `rest`. A step that fails ends the scan with nullopt, so
 * partly filled parts never reach the caller.
 */
#include "platform/llm/tokenizer_json_scan.hpp"

#include <cstring>

#include "common/text.hpp"

namespace kavrin::llm {
namespace {

// Picks the sequence length by the size of `cp`, then puts six bits in each continuation byte:
// 0xE9 gives C3 A9. It does not check for surrogates or values past 0x10FFFF; string() rules both
// out before calling.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads JSON values strictly where it decodes them (strings, whole numbers)
// and only finds the ends of those it skips: the text outside the two big
// parts goes through a full parser afterwards.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  size_t at() const { return static_cast<size_t>(p_ - begin_); }
  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // On a mismatch only whitespace has been passed, so a caller may try another character at the
  // same place, as read_merges does with ']' and then '['.
  bool take(char c) {
    space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool at_end() {
    space();
    return p_ == end_;
  }

  // A string as a view: of the text where it has no escapes, else of its
  // decoded form kept in `parts`.
  bool text(std::string_view& out, TokenizerBigParts& parts) {
    space();
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = p_ + 1;
    // Looks ahead with `q` and leaves `p_` on the opening quote, because string() has to read the
    // same text again from its start if an escape turns up.
    const char* q = start;
    while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
    if (q < end_ && *q == '"') {
      if (!text::is_valid_utf8(std::string_view(start, static_cast<size_t>(q - start)))) return false;
      out = std::string_view(start, static_cast<size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    // An escape, a control character or the end of the text leads here; string() decodes the first
    // and refuses the other two.
    std::string decoded;
    if (!string(decoded)) return false;
    out = parts.keep(std::move(decoded));
    return true;
  }

  bool string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      // A run ends at an ASCII byte, never inside a character.
      if (!text::is_valid_utf8(std::string_view(run, static_cast<size_t>(p_ - run)))) return false;
      out.append(run, p_);
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\' || ++p_ == end_) return false;  // a control character, or the text ends
      // Moves past the escape letter as well, so hex4 starts on the first digit after 'u'.
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  // A whole number that fits 32 bits, in JSON's form (no sign, fraction,
  // exponent or leading zero).
  bool id(uint32_t& out) {
    space();
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0' && p_ + 1 < end_ && p_[1] >= '0' && p_[1] <= '9') return false;
    uint64_t v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      v = v * 10 + static_cast<uint64_t>(*p_++ - '0');
      // Tested after each digit, so the 64-bit `v` cannot wrap however long the number is:
      // 4294967295 passes and 4294967296 is refused.
      if (v > UINT32_MAX) return false;
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }

  // Past one value of any kind; its content is checked later, by the parser of the rest.
  bool skip_value() {
    space();
    if (p_ == end_) return false;
    if (*p_ == '"') return skip_string();
    if (*p_ != '{' && *p_ != '[') {
      // A number, true, false or null runs up to the next delimiter; an empty run, as in `"a":,`,
      // is a failure.
      const char* start = p_;
      while (p_ < end_ && !std::strchr(",}] \t\r\n", *p_)) ++p_;
      return p_ > start;
    }
    // Both kinds of bracket share one count, so `{"a":[1]}` goes 1, 2, 1, 0 and ends at the last
    // brace. Strings are passed whole, since a bracket inside one must not count.
    size_t depth = 0;
    while (p_ < end_) {
      const char c = *p_;
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      ++p_;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return true;
    }
    return false;
  }

 private:
  // Expects `p_` on the opening quote. A backslash takes the next byte with it, so an escaped
  // quote does not end the string.
  bool skip_string() {
    ++p_;
    while (p_ < end_) {
      if (*p_ == '\\') {
        if (end_ - p_ < 2) return false;
        p_ += 2;
        continue;
      }
      if (*p_++ == '"') return true;
    }
    return false;
  }

  bool hex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return false;
      out = out * 16 + static_cast<uint32_t>(digit);
    }
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
};

bool read_vocab(Scanner& s, TokenizerBigParts& parts) {
  if (!s.take('{')) return false;
  // The empty object is handled first because the loop demands an entry after the brace and after
  // each comma, which also refuses a trailing comma.
  if (s.take('}')) return true;
  std::string_view token;
  do {
    uint32_t id;
    if (!s.text(token, parts) || !s.take(':') || !s.id(id)) return false;
    // Repeated tokens are not looked for; each entry is added as it stands.
    parts.vocab.emplace_back(token, id);
  } while (s.take(','));
  return s.take('}');
}

bool read_merges(Scanner& s, TokenizerBigParts& parts) {
  if (!s.take('[')) return false;
  if (s.take(']')) return true;
  std::string_view a, b;
  do {
    if (s.take('[')) {
      if (!s.text(a, parts) || !s.take(',') || !s.text(b, parts) || !s.take(']')) return false;
      parts.merges.emplace_back(a, b);
      // In a do-while, `continue` goes to the condition, so the comma is still consumed before the
      // next entry. The form is chosen per entry, so one list may mix pairs and texts.
      continue;
    }
    if (!s.text(a, parts)) return false;
    const size_t space = a.find(' ');
    // Exactly one space must be present: "h e" splits into "h" and "e", while "he" and "h e l" are
    // refused as ambiguous.
    if (space == std::string_view::npos || a.find(' ', space + 1) != std::string_view::npos) return false;
    parts.merges.emplace_back(a.substr(0, space), a.substr(space + 1));
  } while (s.take(','));
  return s.take(']');
}

}  // namespace

std::optional<TokenizerBigParts> scan_tokenizer_json(std::string_view text) {
  constexpr size_t kNone = std::string_view::npos;
  Scanner s(text);
  TokenizerBigParts parts;
  // kNone marks a part not met yet, which serves to refuse a second one and, at the end, a missing
  // one.
  size_t vocab_at = kNone, vocab_end = 0, merges_at = kNone, merges_end = 0;
  bool model_seen = false;
  std::string key;
  if (!s.take('{')) return std::nullopt;
  if (!s.take('}')) {
    do {
      if (!s.string(key) || !s.take(':')) return std::nullopt;
      if (key != "model") {
        if (!s.skip_value()) return std::nullopt;
        continue;
      }
      if (model_seen || !s.take('{')) return std::nullopt;
      model_seen = true;
      if (s.take('}')) continue;
      do {
        if (!s.string(key) || !s.take(':')) return std::nullopt;
        // Moves to the value itself before at() is read, so the span starts on its bracket and the
        // whitespace before it stays in `rest`.
        s.space();
        if (key == "vocab") {
          if (vocab_at != kNone) return std::nullopt;
          vocab_at = s.at();
          if (!read_vocab(s, parts)) return std::nullopt;
          vocab_end = s.at();
        } else if (key == "merges") {
          if (merges_at != kNone) return std::nullopt;
          merges_at = s.at();
          if (!read_merges(s, parts)) return std::nullopt;
          merges_end = s.at();
        } else if (!s.skip_value()) {
          return std::nullopt;
        }
      } while (s.take(','));
      if (!s.take('}')) return std::nullopt;
    } while (s.take(','));
    if (!s.take('}')) return std::nullopt;
  }
  if (!s.at_end() || vocab_at == kNone || merges_at == kNone) return std::nullopt;

  struct Cut {
    size_t at, end;
    const char* with;
  };
  Cut first{vocab_at, vocab_end, "{}"}, second{merges_at, merges_end, "[]"};
  // The keys may come in either order, but the pieces of `rest` are copied front to back, so the
  // earlier cut has to be first.
  if (second.at < first.at) std::swap(first, second);
  // The 4 is the two characters of each replacement, which makes this the exact final size.
  parts.rest.reserve(text.size() - (first.end - first.at) - (second.end - second.at) + 4);
  parts.rest.append(text.substr(0, first.at)).append(first.with);
  parts.rest.append(text.substr(first.end, second.at - first.end)).append(second.with);
  parts.rest.append(text.substr(second.end));
  return parts;
}

}  // namespace kavrin::llm
