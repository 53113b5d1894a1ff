#pragma once
// Bounds on what one spreadsheet file may make a reader hold or do. No real
// workbook comes near them; a hostile file of a few hundred bytes that asks
// for gigabytes (a string of a billion characters, a million repeated rows
// of 16384 cells, a bomb of shared strings) fails with a message naming the
// bound instead of taking the process's memory or a core for minutes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/spreadsheet/cell.hpp"

namespace kavrin::sheet {

struct ReadLimits {
  // One cell's text, in bytes (an office program keeps 32767 characters).
  size_t cell_text_bytes = size_t{4} << 20;
  // The texts of one row together: a shared string or a repeated cell
  // stands for its text as often as it is named.
  size_t row_text_bytes = size_t{16} << 20;
  // One XML token (a tag with its attributes, a comment): a cell's text may
  // stand in an attribute, so this is above the cell's bound.
  size_t xml_token_bytes = size_t{8} << 20;
  // Elements open at once in one XML part: no part of a workbook nests more
  // than a few dozen levels, and the parser holds every open one.
  size_t xml_depth = 256;
  // Sheets of one workbook (LibreOffice allows 10000), and the bytes of all
  // their names together.
  size_t sheets = 10000;
  size_t sheet_names_bytes = size_t{4} << 20;
  uint64_t shared_strings = uint64_t{1} << 23;
  // Cells that repeated rows and cells stand for, per scan of a sheet;
  // repeats that hold no value cost nothing.
  uint64_t repeated_cells = uint64_t{1} << 25;
  // The text those repeats stand for, per scan.
  uint64_t repeated_text_bytes = uint64_t{256} << 20;
  // The bytes one member of the zip may inflate to: this many times its
  // compressed size, and at least `inflated_floor_bytes`.
  uint64_t inflated_ratio = 200;
  uint64_t inflated_floor_bytes = uint64_t{128} << 20;
  // The fields of one CSV record, as a sheet's widest row.
  size_t row_cells = 16384;
};

// "Cannot read the file: one cell's text is over the limit of 8 MiB".
std::string limit_text(std::string_view what, uint64_t limit, std::string_view unit = "");

// The bytes of text a cell holds.
size_t cell_text_size(const Cell& cell);

// Appends `data` to a cell's text; false when the text would pass the bound.
inline bool append_within(std::string& text, std::string_view data, size_t limit) {
  if (data.size() > limit - std::min(limit, text.size())) return false;
  text.append(data);
  return true;
}

// Why a reading that was asked to stop ended early.
inline constexpr std::string_view kReadingStoppedText = "The reading of the file was stopped";

}  // namespace kavrin::sheet
