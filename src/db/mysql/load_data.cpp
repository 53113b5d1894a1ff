/*
 * Writes bound rows as tab-separated text for LOAD DATA LOCAL and passes such text between
 * threads. loadable_integer_columns comes first: its flags tell load_statement which columns to
 * read through a variable, and no result means the rows cannot go this way. load_text escapes what
 * load_statement declares as separators, so the two must change together, and loaded_cleanly
 * compares the server's counts with the rows sent. LoadStream is a bounded queue under one mutex,
 * with push and close for the writer and read and end for the statement.
 */
#include "db/mysql/load_data.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include <errmsg.h>
#include <fmt/format.h>

namespace kavrin::mysql {

namespace {

bool needs_escape(char ch) { return ch == '\\' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\0'; }

// The longest wait for the next piece of a streamed file: well within the
// server's own wait for a client's packet, so a slow source ends the file
// rather than the connection.
constexpr std::chrono::seconds kPieceWait{5};
constexpr size_t kMostPieces = 16;

}  // namespace

std::optional<std::vector<bool>> loadable_integer_columns(std::span<const std::vector<BoundParam>> rows,
                                                          size_t width) {
  std::vector<std::optional<BoundParam::Type>> types(width);
  for (const auto& row : rows) {
    if (row.size() != width) return std::nullopt;
    for (size_t c = 0; c < width; ++c) {
      const BoundParam& p = row[c];
      // A NULL fits any type, so an integer column with gaps still counts as integer. A column of
      // NULLs alone gets no type and is not flagged.
      if (p.is_null()) continue;
      if (p.type == BoundParam::Type::Bytes || (types[c] && *types[c] != p.type)) return std::nullopt;
      types[c] = p.type;
    }
  }
  std::vector<bool> integers(width);
  for (size_t c = 0; c < width; ++c) integers[c] = types[c] == BoundParam::Type::UInt;
  return integers;
}

// Separators and the escape are hex literals,
// which read the same whatever the session's NO_BACKSLASH_ESCAPES. Integer
// fields go through a variable: LOAD DATA stores a bare field as text, which
// a BIT column would keep as its bytes and a YEAR read as 2000 for "0".
std::string load_statement(const LoadTarget& target, const std::vector<bool>& integers) {
  // For columns `a` and `b` with only `b` an integer, the field list is "`a`, @kavrin_field_1" and
  // the assignment is " SET `b` = CAST(@kavrin_field_1 AS UNSIGNED)".
  std::string fields, assignments;
  for (size_t c = 0; c < target.columns.size(); ++c) {
    if (c) fields += ", ";
    if (!integers[c]) {
      fields += target.columns[c];
      continue;
    }
    const std::string variable = fmt::format("@kavrin_field_{}", c);
    fields += variable;
    assignments += fmt::format("{}{} = CAST({} AS UNSIGNED)", assignments.empty() ? " SET " : ", ",
                               target.columns[c], variable);
  }
  return fmt::format(
      "LOAD DATA LOCAL INFILE '{}' INTO TABLE {} CHARACTER SET utf8mb4 FIELDS TERMINATED BY X'09' ESCAPED BY X'5C' "
      "LINES TERMINATED BY X'0A' ({}){}",
      kLoadFileName, target.table, fields, assignments);
}

void append_escaped(std::string& out, std::string_view text) {
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  while (at != end) {
    const char* special = std::find_if(at, end, needs_escape);
    out.append(at, special);
    if (special == end) break;
    switch (*special) {
      // Doubling the backslash also keeps a text that reads \N apart from the bare \N append_field
      // writes for NULL.
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += "\\0"; break;
    }
    at = special + 1;
  }
}

void append_field(std::string& out, const BoundParam& p) {
  // Large enough that to_chars cannot run out of room: a 64-bit integer takes at most 20 digits
  // and a double in its shortest form at most 24 characters.
  char number[32];
  switch (p.type) {
    case BoundParam::Type::UInt:
      out.append(number, std::to_chars(number, number + sizeof number, p.integer).ptr);
      return;
    case BoundParam::Type::Float:
      out.append(number, std::to_chars(number, number + sizeof number, static_cast<double>(p.real)).ptr);
      return;
    case BoundParam::Type::Text:
    case BoundParam::Type::Bytes:
      if (!p.value) {
        out += "\\N";
        return;
      }
      append_escaped(out, *p.value);
      return;
  }
}

std::string load_text(std::span<const std::vector<BoundParam>> rows) {
  size_t estimate = 0;
  for (const auto& row : rows) {
    for (const auto& p : row) estimate += 2 + (p.value ? p.value->size() : 24);
  }
  std::string out;
  // The extra sixteenth leaves room for escapes. A low estimate only costs a reallocation.
  out.reserve(estimate + estimate / 16);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      if (c) out += '\t';
      append_field(out, row[c]);
    }
    out += '\n';
  }
  return out;
}

bool loaded_cleanly(const LoadCount& count, size_t rows) {
  // A count the server did not report is taken as matching, so affected and warnings decide alone.
  return count.warnings == 0 && count.affected == rows && count.records.value_or(rows) == rows &&
         count.skipped.value_or(0) == 0;
}

bool refuses_local_infile(unsigned code, std::string_view message) {
  constexpr unsigned kNotAllowed = 1148, kCapabilityDisabled = 4166;
  return code == kNotAllowed || code == kCapabilityDisabled || code == CR_UNKNOWN_ERROR ||
         message.find("not allowed") != std::string_view::npos;
}

void LoadStream::push(std::string piece) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return pieces_.size() < kMostPieces || ended_; });
  // An empty piece must not be queued: read would return 0 for it, which means the end of the
  // file.
  if (ended_ || piece.empty()) return;
  pieces_.push_back(std::move(piece));
  changed_.notify_all();
}

void LoadStream::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void LoadStream::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  // Emptying the queue makes the next read return 0, and the notification releases a push waiting
  // for room.
  pieces_.clear();
  changed_.notify_all();
}

size_t LoadStream::read(char* buffer, size_t size) {
  std::unique_lock lock(mutex_);
  // After a timeout the stream is ended for good, so a late piece cannot continue the file after a
  // gap.
  if (!changed_.wait_for(lock, kPieceWait, [&] { return !pieces_.empty() || closed_ || ended_; })) ended_ = true;
  // The queue is tested rather than closed_, so pieces pushed before close() are still delivered.
  if (pieces_.empty()) {
    ended_ = true;
    changed_.notify_all();
    return 0;
  }
  const std::string& piece = pieces_.front();
  // A read stays within one piece: with a 4-byte buffer, a 10-byte piece is handed out as 4, 4 and
  // 2 bytes, then removed.
  const size_t n = std::min(size, piece.size() - offset_);
  std::memcpy(buffer, piece.data() + offset_, n);
  offset_ += n;
  if (offset_ == piece.size()) {
    pieces_.pop_front();
    offset_ = 0;
    // Removing a piece frees a place, which a push on a full stream is waiting for.
    changed_.notify_all();
  }
  return n;
}

}  // namespace kavrin::mysql
