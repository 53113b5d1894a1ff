#pragma once
// A result set in the compact form that the app's own page asks for: the
// columns once, then the rows in frames that give each cell's length before
// the cells, so the page's reply worker cuts rows out without reading their
// bytes. A cell is the compact JSON text of its value, exactly the text the
// record's JSON form gives that member; a string is its own text, which
// spares the page its quotes and escapes, or, when it is written only with
// digits and the signs of numbers, dates and times, those symbols two to a
// byte (a decimal, a date or a timestamp takes half its bytes); a signed
// integer is a varint, shorter than its digits. Every other caller gets the
// record's JSON.
//
// The bytes: kRowFramesMagic, then frames of a kind byte, the payload's
// length (4 bytes, little-endian) and the payload:
//   'h'  {"columns":[...],"columnTypes":[...]}
//   'r'  the row count and the lengths' size in bytes (4 bytes each,
//        little-endian); per row, where its lengths and its cells start,
//        counted from the first row's (4 bytes each), so that the page takes
//        its rows without reading them; then one varint per cell, row by row
//        with one cell per column; then the cells back to back. The varint is
//        0 for a member the row's object does not have (a later column of a
//        repeated name, a key a document lacks), else four times the cell's
//        length plus its CellForm; a Digits cell's length counts its
//        symbols, and it takes half as many bytes, rounded up
//   't'  the members after the rows as a JSON object; the result is whole
//   'e'  the failure's text (UTF-8) when the statement failed after its
//        first rows; the answer is that failure
// A reply that ends before a 't' or an 'e' frame is cut.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "models/json_writer.hpp"
#include "models/records.hpp"

namespace kavrin {

inline constexpr std::string_view kRowFramesMagic{"\0KR\4", 4};
// The media type a reader names to be answered with frames.
inline constexpr std::string_view kRowFramesType = "application/x-kavrin-rows";

// How a rows frame's cell reads.
enum class CellForm : uint8_t {
  Json = 0,     // the value's compact JSON text
  Text = 1,     // a string's UTF-8 text
  Integer = 2,  // a signed 64-bit integer, zigzag-coded, as a varint
  Digits = 3,   // a string of "0123456789-: .+T", each symbol its 4-bit index there, two to a byte
};

class RowFrameWriter {
 public:
  // Frames go to `sink` as they are made; a rows frame is cut once its
  // bytes reach about `piece_bytes`. The sink answers false when its reader
  // has gone, and nothing more is written.
  RowFrameWriter(JsonWriter::Sink sink, size_t piece_bytes);

  void head(const std::vector<std::string>& columns, const std::vector<std::string>& column_types);
  // Appends the rows, each with one cell per column of `columns`.
  void rows(const Rows& rows, const std::vector<std::string>& columns);
  // Hands the rows so far on now, as rows that come slowly should be.
  void flush();
  // The members after the rows; ends the result.
  void tail(const QueryResult& rest);
  // Ends the result with a failure after its first frames.
  void failure(std::string_view text);
  bool stopped() const { return stopped_; }

 private:
  // Notes where the next row's lengths and cells start.
  void begin_row();
  // A cell of `n` bytes (none, in the form Json: no member).
  void cell_length(size_t n, CellForm form = CellForm::Json);
  void send(char kind, std::initializer_list<std::string_view> payload);

  JsonWriter::Sink sink_;
  size_t piece_bytes_;
  bool started_ = false;
  bool stopped_ = false;
  size_t frame_rows_ = 0;
  std::string starts_;
  std::string lengths_;
  std::string cells_;
  std::string frame_;
};

// A whole result as frames: head, rows, tail.
void write_row_frames(RowFrameWriter& out, const QueryResult& result);

// The record's members after the rows, in the order of its JSON form, into
// an open object.
void write_result_tail(JsonWriter& w, const QueryResult& rest);

}  // namespace kavrin
