#include "db/view_source.hpp"

#include <initializer_list>

#include "common/text.hpp"

namespace kavrin {

namespace {

struct ViewToken {
  std::string_view text;  // empty at the end of the text
  size_t at = 0;
  bool word = false;  // a keyword or a bare name
};

// The tokens of a statement's head: words, quoted names and strings as one token each, any other
// character alone. Blanks and comments between them are skipped.
class ViewTokenScanner {
 public:
  ViewTokenScanner(std::string_view text, DbType dialect)
      : text_(text),
        mysql_(dialect == DbType::MySQL),
        nests_(dialect == DbType::PostgreSQL || dialect == DbType::SQLServer) {}

  ViewToken next() {
    skip_blanks();
    const size_t start = pos_;
    if (pos_ >= text_.size()) return {{}, start, false};
    const char c = text_[pos_];
    if (is_word_char(c)) {
      while (pos_ < text_.size() && is_word_char(text_[pos_])) ++pos_;
      return {text_.substr(start, pos_ - start), start, true};
    }
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      skip_quoted(c == '[' ? ']' : c);
      return {text_.substr(start, pos_ - start), start, false};
    }
    ++pos_;
    return {text_.substr(start, 1), start, false};
  }

 private:
  static bool is_word_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           u >= 0x80;
  }
  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

  bool at(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

  void skip_line() {
    const size_t end = text_.find('\n', pos_);
    pos_ = end == std::string_view::npos ? text_.size() : end + 1;
  }

  void skip_blanks() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (is_blank(c)) {
        ++pos_;
      } else if (at("--") && (!mysql_ || pos_ + 2 == text_.size() || is_blank(text_[pos_ + 2]))) {
        skip_line();
      } else if (mysql_ && c == '#') {
        skip_line();
      } else if (mysql_ && (at("/*!") || at("/*M!"))) {
        // Code the server runs, with an optional version number first.
        pos_ += at("/*!") ? 3 : 4;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        ++open_code_comments_;
      } else if (open_code_comments_ > 0 && at("*/")) {
        pos_ += 2;
        --open_code_comments_;
      } else if (at("/*")) {
        skip_block_comment();
      } else {
        return;
      }
    }
  }

  // PostgreSQL and SQL Server nest block comments; the others end one at its first "*/".
  void skip_block_comment() {
    int depth = 0;
    while (pos_ < text_.size()) {
      if (at("/*") && (nests_ || depth == 0)) {
        ++depth;
        pos_ += 2;
      } else if (at("*/")) {
        pos_ += 2;
        if (--depth == 0) return;
      } else {
        ++pos_;
      }
    }
  }

  // A doubled closing quote stands for itself; MySQL also escapes with a backslash in its strings.
  void skip_quoted(char close) {
    const bool backslash = mysql_ && (close == '\'' || close == '"');
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (backslash && c == '\\') {
        ++pos_;
      } else if (c == close) {
        if (pos_ < text_.size() && text_[pos_] == close) {
          ++pos_;
        } else {
          return;
        }
      }
    }
  }

  std::string_view text_;
  bool mysql_;
  bool nests_;
  size_t pos_ = 0;
  int open_code_comments_ = 0;
};

bool is_keyword(const ViewToken& t, std::string_view keyword) { return t.word && text::iequals_ascii(t.text, keyword); }

bool is_any_keyword(const ViewToken& t, std::initializer_list<std::string_view> keywords) {
  for (std::string_view k : keywords) {
    if (is_keyword(t, k)) return true;
  }
  return false;
}

// Steps over what may stand between CREATE or ALTER and VIEW: MySQL's ALGORITHM = x, DEFINER = user
// and SQL SECURITY x, PostgreSQL's and SQLite's TEMP, TEMPORARY and RECURSIVE; true at VIEW.
bool reaches_view(ViewTokenScanner& scanner, ViewToken t) {
  for (;;) {
    if (is_keyword(t, "VIEW")) return true;
    if (is_any_keyword(t, {"TEMP", "TEMPORARY", "RECURSIVE"})) {
      t = scanner.next();
    } else if (is_keyword(t, "ALGORITHM")) {
      if (scanner.next().text != "=" || scanner.next().text.empty()) return false;
      t = scanner.next();
    } else if (is_keyword(t, "SQL")) {
      if (!is_keyword(scanner.next(), "SECURITY") || scanner.next().text.empty()) return false;
      t = scanner.next();
    } else if (is_keyword(t, "DEFINER")) {
      // name, name@host (a host may be dotted) or CURRENT_USER[()]
      if (scanner.next().text != "=" || scanner.next().text.empty()) return false;
      t = scanner.next();
      if (t.text == "@") {
        do {
          if (scanner.next().text.empty()) return false;
          t = scanner.next();
        } while (t.text == ".");
      } else if (t.text == "(") {
        if (scanner.next().text != ")") return false;
        t = scanner.next();
      }
    } else {
      return false;
    }
  }
}

}  // namespace

ViewSource read_view_source(std::string_view text, DbType dialect) {
  ViewTokenScanner scanner(text, dialect);
  const ViewToken first = scanner.next();
  ViewSource out;
  if (first.text == "(" || is_any_keyword(first, {"SELECT", "WITH", "VALUES", "TABLE"})) {
    out.kind = ViewSource::Kind::Query;
  } else if (is_keyword(first, "CREATE")) {
    out.kind = ViewSource::Kind::CreateOther;
    out.create_at = first.at;
    ViewToken t = scanner.next();
    if (is_keyword(t, "OR")) {
      if (!is_any_keyword(scanner.next(), {"REPLACE", "ALTER"})) return out;
      out.replaces = true;
      t = scanner.next();
    }
    if (reaches_view(scanner, t)) out.kind = ViewSource::Kind::CreateView;
  } else if (is_keyword(first, "ALTER")) {
    if (reaches_view(scanner, scanner.next())) out.kind = ViewSource::Kind::AlterView;
  }
  return out;
}

}  // namespace kavrin
