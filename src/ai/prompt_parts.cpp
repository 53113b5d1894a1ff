/*
 * Turns a question and a table listing into prompt text, and a model's answer back into bare SQL.
 * Exclusion patterns are split once and then tested against each name, and compact_schema renders
 * objects as lines for the user prompt. build_prompt_parts combines that text with rules for the
 * dialect, and chatml_prompt flattens the pair into a single string. The functions share no state,
 * so they can be called in any order the data allows.
 */
#include "ai/prompt_parts.hpp"

#include <cmath>
#include <limits>

#include "common/text.hpp"

namespace kavrin::ai {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

size_t code_points(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each character counts
  // once: "é" is two bytes but adds 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Guesses keys from names alone, without looking at real constraints. In table "user", both "id"
// and "user_id" get [PK]; in table "orders", "user_id" gets [FK].
std::string key_tag(std::string_view column, std::string_view object) {
  const std::string col = text::to_lower(column);
  const std::string obj = text::to_lower(object);
  // Must come before the foreign key test, since a table's own "user_id" also ends in "_id".
  if (col == "id" || col == obj + "_id") return " [PK]";
  if (code_points(col) >= 3 && ends_with(col, "_id")) return " [FK]";
  return "";
}

// Matches the display name exactly, including case, so SQL Server is listed under several
// spellings. The texts go into the system prompt word for word.
std::string_view dialect_rules(std::string_view dialect) {
  if (dialect == "MySQL" || dialect == "MariaDB")
    return "- Use LIMIT N for row limits (not TOP)\n- Use backtick quotes for reserved word identifiers\n"
           "- Use NOW() for current timestamp";
  if (dialect == "PostgreSQL")
    return "- Use LIMIT N OFFSET M for pagination\n- Use double-quote identifiers when needed\n"
           "- Use NOW() or CURRENT_TIMESTAMP";
  if (dialect == "SQLite")
    return "- Use LIMIT N OFFSET M\n- No BOOLEAN type; use INTEGER 0/1\n- Use datetime('now') for current timestamp";
  if (dialect == "Oracle")
    return "- Use FETCH FIRST N ROWS ONLY or ROWNUM <= N\n- Use single quotes only; no double-quote string literals\n"
           "- Use SYSDATE for current date";
  if (dialect == "SQLServer" || dialect == "MSSQL" || dialect == "SqlServer" || dialect == "SQL Server")
    return "- Use TOP N or OFFSET M ROWS FETCH NEXT N ROWS ONLY\n"
           "- Use square-bracket identifiers [col] for reserved words\n- Use GETDATE() for current timestamp";
  // An unknown dialect yields an empty view, and build_prompt_parts then leaves out the whole
  // rules block.
  return {};
}

}  // namespace

std::vector<std::string> split_exclude_patterns(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // For "a,b" the pieces start at 0 and 2, and the next start, 4, is past the size 3 and ends the
  // loop. Empty text makes one pass whose empty piece is dropped.
  while (start <= text.size()) {
    size_t end = text.find_first_of(",\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text::trim_unicode(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

bool is_excluded(std::string_view name, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return false;
  const std::string lowered = text::to_lower(name);
  const std::string_view subject = lowered;
  for (const std::string& raw : patterns) {
    const std::string pattern = text::to_lower(text::trim_unicode(raw));
    // A blank pattern must be skipped: as a substring it would match every name, and back() needs
    // a non-empty string.
    if (pattern.empty()) continue;
    const std::string_view p = pattern;
    bool match;
    if (p.back() == '*') {
      // The pattern "tmp_*" matches "TMP_users", as both sides are lowercased. A lone "*" leaves
      // an empty prefix and so excludes every table.
      match = subject.starts_with(p.substr(0, p.size() - 1));
    } else if (p.front() == '*') {
      match = ends_with(subject, p.substr(1));
    } else {
      match = subject.find(p) != std::string_view::npos;
    }
    if (match) return true;
  }
  return false;
}

std::string compact_schema(const std::vector<DbObject>& objects) {
  std::string out;
  for (const DbObject& object : objects) {
    out += object.name;
    out += ": (";
    // An object without column data still gets a line, "name: ()".
    if (object.columns) {
      bool first = true;
      for (const ColumnInfo& column : *object.columns) {
        if (!first) out += ", ";
        first = false;
        out += column.name;
        out += ':';
        out += column.data_type;
        out += key_tag(column.name, object.name);
      }
    }
    out += ')';
    if (object.description && !object.description->empty()) {
      out += " -- ";
      // Line feeds become spaces so that each description stays on its object's line.
      for (char c : *object.description) out += c == '\n' ? ' ' : c;
    }
    out += '\n';
  }
  return out;
}

uint32_t estimate_tokens(std::string_view text) {
  // Counts characters, not bytes: 5 characters give 1.25 and round up to 2, while empty text gives
  // 0.
  const float quarter = std::ceil(static_cast<float>(code_points(text)) / 4.0f);
  // Converting a float beyond the range of uint32_t is undefined, so such values are capped before
  // the cast.
  if (quarter >= static_cast<float>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(quarter);
}

PromptParts build_prompt_parts(std::string_view dialect, std::string_view schema, std::string_view question) {
  const std::string_view rules = dialect_rules(dialect);
  const std::string block = rules.empty() ? std::string() : "\n\nDialect rules:\n" + std::string(rules);
  PromptParts parts;
  parts.system = "You are a " + std::string(dialect) +
                 " SQL expert. Convert the user's natural language question into a correct, executable " +
                 std::string(dialect) +
                 " SQL query.\nOutput ONLY the SQL query \u2014 no explanation, no markdown fences, no comments." +
                 block;
  parts.user = "Database schema:\n" + std::string(schema) + "\nQuestion: " + std::string(question);
  return parts;
}

std::string chatml_prompt(const PromptParts& parts) {
  // The text ends with an opened assistant turn, so the model continues with the answer itself.
  // The prompts are inserted as they are, without escaping.
  return "<|im_start|>system\n" + parts.system + "<|im_end|>\n<|im_start|>user\n" + parts.user +
         "<|im_end|>\n<|im_start|>assistant\n";
}

// Reduces "Here it is: ```sql\nSELECT 1\n```" to "SELECT 1". Text without a closed fence is only
// trimmed.
std::string clean_sql(std::string_view text) {
  constexpr std::string_view kOpening = "```sql";
  constexpr std::string_view kFence = "```";
  std::string_view result = text;
  bool cut = false;
  // A block marked "sql" wins even when a plain fenced block stands before it. The search for the
  // closing fence starts after the marker, or it would find the opening one again.
  if (size_t open = text.find(kOpening); open != std::string_view::npos) {
    const size_t from = open + kOpening.size();
    if (size_t close = text.find(kFence, from); close != std::string_view::npos) {
      result = text.substr(from, close - from);
      cut = true;
    }
  }
  // Tried when there is no closed "sql" block; the first two fences then bound the answer.
  if (!cut) {
    if (size_t open = text.find(kFence); open != std::string_view::npos) {
      const size_t from = open + kFence.size();
      if (size_t close = text.find(kFence, from); close != std::string_view::npos)
        result = text.substr(from, close - from);
    }
  }
  return std::string(text::trim_unicode(result));
}

}  // namespace kavrin::ai
