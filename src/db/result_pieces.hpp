#pragma once
// A read statement's rows handed over in pieces while they are read, for work
// that must not hold a whole result at once (the export of a large table).

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "models/records.hpp"

namespace kavrin {

// Big enough that handing a piece over costs nothing next to reading it,
// small enough that two of them in flight are no memory to speak of.
inline constexpr size_t kPieceRows = 8192;
inline constexpr size_t kPieceBytes = size_t{8} << 20;

inline bool piece_is_full(const Rows& rows) { return rows.size() >= kPieceRows || rows.held_bytes() >= kPieceBytes; }

class ResultPieces {
 public:
  virtual ~ResultPieces() = default;
  // The next piece, in order: the statement's columns, their types and some
  // of its rows (the last piece may hold none). Keys, timings and messages
  // are filled in the last piece only, and a type that only a catalog names
  // may be empty in the pieces before it.
  // A sink that cannot take more asks for a stop through the token it gave
  // the statement.
  virtual void piece(QueryResult piece) = 0;
  // The statement's last piece, after which it hands over nothing more. A
  // sink that knows a piece is the last can answer it at once.
  virtual void last_piece(QueryResult rest) { piece(std::move(rest)); }
  // Whether the rows read so far go out as a piece now; asked after each row.
  // A sink that shows rows to a user also cuts pieces by time.
  virtual bool full(const Rows& rows) { return piece_is_full(rows); }
  // Empty rows for the next piece: a sink that has read a piece may hand
  // its memory back for the rows after it.
  virtual Rows spare_rows() { return Rows{}; }
};

// Sends `rows` as a piece of `columns` and leaves them empty, of the same width.
inline void hand_over(ResultPieces& sink, const std::vector<std::string>& columns,
                      const std::vector<std::string>& column_types, Rows& rows) {
  QueryResult piece;
  piece.columns = columns;
  piece.column_types = column_types;
  const size_t width = rows.width();
  piece.rows = std::move(rows);
  rows = sink.spare_rows();
  rows.set_width(width);
  sink.piece(std::move(piece));
}

// Ends a streamed statement: what its run left over is the last piece.
inline Status send_rest(Result<QueryResult> rest, ResultPieces& sink) {
  if (!rest.ok()) return std::move(rest).take_error();
  sink.last_piece(std::move(rest).value());
  return {};
}

}  // namespace kavrin
