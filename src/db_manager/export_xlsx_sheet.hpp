#pragma once
// The cells of an XLSX export's worksheets, written as the sheet's XML by us
// rather than by the XLSX writer, which prints numbers with 16 significant
// digits (0.30000000000000004 would read back as 0.3): every double goes in
// its shortest round-trip form. The writer still makes the workbook's other
// parts (styles, column widths, names); its sheets are left without cells and
// the saved book is put together again with ours in their place, each part
// compressed once.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "db_manager/export_file.hpp"

namespace kavrin {

// One sheet's rows, compressed as they come into a temporary file.
class XlsxSheetCells {
 public:
  // The writer's own limit of a cell's text, in characters.
  static constexpr size_t kMaxTextCharacters = 32767;

  XlsxSheetCells() = default;
  ~XlsxSheetCells();
  XlsxSheetCells(const XlsxSheetCells&) = delete;
  XlsxSheetCells& operator=(const XlsxSheetCells&) = delete;

  // Cells come row by row, rows in ascending order, columns ascending within
  // a row. `style` is a cell format's index in the workbook (0: none).
  void number(uint32_t row, uint16_t col, double v, uint32_t style = 0);
  void boolean(uint32_t row, uint16_t col, bool v);
  // `text` is already in the form a cell carries (xlsx_cell_text); false,
  // writing nothing, when it is longer than a cell holds. An empty text
  // leaves the cell empty.
  bool text(uint32_t row, uint16_t col, std::string_view text);

  // Ends the rows; the compressed data then waits for the book's assembly.
  Status finish();

  bool empty() const { return max_row_ < 0; }
  // The cells' range ("A1:H1001"), for the sheet's dimension.
  std::string dimension() const;

  // The compressed rows: a deflate stream ended by a flush, not by its final
  // block, so that the sheet's head and tail can be joined around it.
  FILE* data() const { return file_; }
  uint64_t compressed_size() const { return compressed_; }
  uint64_t size() const { return size_; }
  uint32_t crc() const { return crc_; }

 private:
  void cell_start(uint32_t row, uint16_t col);
  void flush(int mode);

  std::string xml_;
  z_stream zs_{};
  bool started_ = false, failed_ = false;
  FILE* file_ = nullptr;
  uint64_t compressed_ = 0, size_ = 0;
  uint32_t crc_ = 0;
  int64_t current_row_ = -1, min_row_ = -1, max_row_ = -1;
  int64_t min_col_ = -1, max_col_ = -1;
  std::vector<unsigned char> out_;
};

// The sheet of each given number (1 for sheet1.xml) replaces the writer's
// empty one in the book saved at `writer_book`; the whole goes to `out`
// (opened here, committed by the caller).
struct XlsxOwnSheet {
  size_t number = 0;
  const XlsxSheetCells* cells = nullptr;
};
Status assemble_xlsx(const std::string& writer_book, const std::vector<XlsxOwnSheet>& sheets, ExportFile& out);

}  // namespace kavrin
