#pragma once
// An import's rows as MariaDB's LOAD DATA LOCAL reads them, fed from memory:
// the statement, the text of the rows, the check that the server took every
// row unchanged, and the stream that hands a batch's text to the thread
// running the statement while the next rows are read.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/mysql/connection.hpp"

namespace kavrin::mysql {

// The name our LOAD DATA LOCAL statements give their file: never a path, it
// is served from memory.
inline constexpr std::string_view kLoadFileName = "kavrin-import-rows";

// What a LOAD DATA of the import's rows names: the table and the columns of
// its INSERT, quoted.
struct LoadTarget {
  std::string table;
  std::vector<std::string> columns;
};

// Which columns of `rows` hold unsigned integers, when LOAD DATA can carry the
// rows as they would be bound: every row as wide as the column list, every
// value a text, an unsigned integer, a float or NULL, and each column of one
// type. Bytes stay with the bound path, where they go as binary.
std::optional<std::vector<bool>> loadable_integer_columns(std::span<const std::vector<BoundParam>> rows,
                                                          size_t width);

// The statement loading rows into `target`; the columns flagged in
// `integers` are read as unsigned integers.
std::string load_statement(const LoadTarget& target, const std::vector<bool>& integers);

// A text field with the separators, the escape and NUL escaped.
void append_escaped(std::string& out, std::string_view text);
// One bound value as a field: NULL as \N, a float as the shortest text that
// reads back as the same 32-bit value.
void append_field(std::string& out, const BoundParam& p);
// The rows as LOAD DATA reads them: fields split by tabs, rows ended by newlines.
std::string load_text(std::span<const std::vector<BoundParam>> rows);

// Under LOCAL the server turns a refused row into a warning and skips it or
// writes it changed, so only a load without any warning that wrote every row
// sent went in as the rows would have alone.
bool loaded_cleanly(const LoadCount& count, size_t rows);

// The server, its settings or the link allow no LOAD DATA LOCAL at all.
bool refuses_local_infile(unsigned code, std::string_view message);

// The file of one streamed LOAD, handed over in pieces from the thread that
// writes the rows to the one the statement runs on. It holds a few pieces at
// most, so the server sets the pace and a batch's end waits for little.
class LoadStream {
 public:
  // Waits while the stream is full; a piece after the end is dropped.
  void push(std::string piece);
  // No more pieces: the file ends once what was pushed is read.
  void close();
  // The statement is over, however it ended: later pieces are dropped, so a
  // writer never waits on a reader that is gone.
  void end();
  // The statement's side: the next bytes, waiting for them; 0 at the end, or
  // when none came for a while (the load then holds fewer rows than were
  // written and is taken for what it is: not clean).
  size_t read(char* buffer, size_t size);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pieces_;
  size_t offset_ = 0;  // what was read of the first piece
  bool closed_ = false, ended_ = false;
};

}  // namespace kavrin::mysql
