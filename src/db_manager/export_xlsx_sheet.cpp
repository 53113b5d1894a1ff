/*
 * Builds worksheet XML cell by cell, compresses it into a temporary file and later splices it into
 * a workbook produced by another writer. number(), boolean() and text() append to xml_, which
 * flush() deflates in chunks while keeping the checksum and sizes a zip entry needs. After
 * finish(), assemble_xlsx() copies the writer's zip member by member and puts these cells into the
 * matching sheets without compressing them again. A write failure while cells are added is only
 * latched in failed_ and comes out at finish().
 */
#include "db_manager/export_xlsx_sheet.hpp"

#include <zip.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <memory>

#include <fmt/format.h>

namespace kavrin {

namespace {

// Fast compression: a sheet's XML repeats itself and still shrinks some tenfold.
constexpr int kSheetCompression = 1;
constexpr size_t kSheetChunk = 256 * 1024;

// Row and column count from zero, the reference from one. The letters come out last first: column
// 27 gives c = 28, so 'B', then c = 27 / 26 = 1, so 'A', which reads "AB" once reversed. The
// highest uint16_t column needs four letters, which just fills the array.
void append_cell_ref(std::string& out, uint32_t row, uint16_t col) {
  char letters[4];
  int n = 0;
  for (uint32_t c = col + 1u; c > 0; c = (c - 1) / 26) letters[n++] = static_cast<char>('A' + (c - 1) % 26);
  while (n > 0) out.push_back(letters[--n]);
  char digits[12];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, row + 1u).ptr);
}

// A cell's text as the sheet's XML carries it: the markup characters as
// entities, the control characters XML cannot hold as Excel's _xHHHH_.
void append_cell_xml(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&': out.append("&amp;"); continue;
      case '<': out.append("&lt;"); continue;
      case '>': out.append("&gt;"); continue;
      default: break;
    }
    // A carriage return is escaped too (_x000D_), because an XML parser would turn a raw one into
    // a newline.
    if (c < 0x20 && c != '\t' && c != '\n') {
      out.append(fmt::format("_x{:04X}_", c));
      continue;
    }
    out.push_back(ch);
  }
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two bytes C3 A9 count
// as one character.
size_t utf8_characters(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

XlsxSheetCells::~XlsxSheetCells() {
  if (started_) deflateEnd(&zs_);
  if (file_) std::fclose(file_);
}

// Leaves the cell's <c> tag open so that the caller can add its attributes. The first cell sets up
// the compressor and the temporary file; a sheet without cells needs neither. Rows must come in
// ascending order: a new row closes the one before, and min_row_ is taken from the first cell,
// max_row_ from the latest row.
void XlsxSheetCells::cell_start(uint32_t row, uint16_t col) {
  if (!started_) {
    started_ = true;
    // Negative window bits give raw deflate without zlib's header and trailer, the form a zip
    // member holds.
    failed_ = deflateInit2(&zs_, kSheetCompression, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK;
    file_ = std::tmpfile();
    failed_ = failed_ || !file_;
    out_.resize(kSheetChunk);
  }
  if (row != current_row_) {
    if (current_row_ >= 0) xml_.append("</row>");
    xml_.append("<row r=\"");
    char digits[12];
    xml_.append(digits, std::to_chars(digits, digits + sizeof digits, row + 1u).ptr);
    xml_.append("\">");
    if (current_row_ < 0) min_row_ = row;
    current_row_ = row;
    max_row_ = row;
  }
  if (min_col_ < 0 || col < min_col_) min_col_ = col;
  if (col > max_col_) max_col_ = col;
  xml_.append("<c r=\"");
  append_cell_ref(xml_, row, col);
  xml_.push_back('"');
}

void XlsxSheetCells::number(uint32_t row, uint16_t col, double v, uint32_t style) {
  cell_start(row, col);
  if (style) {
    xml_.append(" s=\"").append(std::to_string(style)).push_back('"');
  }
  xml_.append("><v>");
  if (std::isfinite(v)) {
    // The shortest text that reads back as this very double.
    char digits[32];
    xml_.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  } else {
    xml_.append(std::isnan(v) ? "NAN" : v > 0 ? "INF" : "-INF");
  }
  xml_.append("</v></c>");
  if (xml_.size() >= kSheetChunk) flush(Z_NO_FLUSH);
}

void XlsxSheetCells::boolean(uint32_t row, uint16_t col, bool v) {
  cell_start(row, col);
  xml_.append(v ? " t=\"b\"><v>1</v></c>" : " t=\"b\"><v>0</v></c>");
  if (xml_.size() >= kSheetChunk) flush(Z_NO_FLUSH);
}

// False means the text is over the limit and nothing was written, so the caller has to deal with
// the value.
bool XlsxSheetCells::text(uint32_t row, uint16_t col, std::string_view text) {
  // Text never has more characters than bytes, so the count runs only when the byte length is over
  // the limit.
  if (text.size() > kMaxTextCharacters && utf8_characters(text) > kMaxTextCharacters) return false;
  // A sheet holds no empty text: the cell stays empty, as the XLSX writer leaves it.
  if (text.empty()) return true;
  cell_start(row, col);
  // Without xml:space="preserve" a reader may drop white space at either end of the text.
  const bool keep_spaces = !text.empty() && (is_xml_space(text.front()) || is_xml_space(text.back()));
  xml_.append(keep_spaces ? " t=\"inlineStr\"><is><t xml:space=\"preserve\">" : " t=\"inlineStr\"><is><t>");
  append_cell_xml(xml_, text);
  xml_.append("</t></is></c>");
  if (xml_.size() >= kSheetChunk) flush(Z_NO_FLUSH);
  return true;
}

// Empties xml_ through the compressor into the temporary file. With Z_NO_FLUSH zlib may hold
// output back for a later call; Z_SYNC_FLUSH forces it all out and ends on a byte boundary. After
// a failure the text is dropped, so the buffer does not grow with the rest of the export.
void XlsxSheetCells::flush(int mode) {
  if (failed_) {
    xml_.clear();
    return;
  }
  crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(xml_.data()), static_cast<uInt>(xml_.size())));
  size_ += xml_.size();
  zs_.next_in = reinterpret_cast<Bytef*>(xml_.data());
  zs_.avail_in = static_cast<uInt>(xml_.size());
  do {
    zs_.next_out = out_.data();
    zs_.avail_out = static_cast<uInt>(out_.size());
    // Z_BUF_ERROR may pass: it only says that no progress was possible, as when the round before
    // filled out_ exactly and left nothing over.
    if (deflate(&zs_, mode) == Z_STREAM_ERROR) {
      failed_ = true;
      break;
    }
    const size_t n = out_.size() - zs_.avail_out;
    if (n && std::fwrite(out_.data(), 1, n, file_) != n) failed_ = true;
    compressed_ += n;
  } while (zs_.avail_out == 0 && !failed_);
  xml_.clear();
}

// Call once, after the last cell: it closes the open row and makes the compressed data complete
// for assembly.
Status XlsxSheetCells::finish() {
  if (!started_) return {};
  xml_.append("</row>");
  // A flush, not the stream's end: the sheet's tail follows in the assembly.
  flush(Z_SYNC_FLUSH);
  if (!failed_ && std::fflush(file_) != 0) failed_ = true;
  if (failed_) return make_error("The worksheet could not be written to its temporary file");
  return {};
}

// Needs at least one cell, since the bounds are set in cell_start(). Cells from row 0, column 0 to
// row 9, column 2 give "A1:C10".
std::string XlsxSheetCells::dimension() const {
  std::string out;
  append_cell_ref(out, static_cast<uint32_t>(min_row_), static_cast<uint16_t>(min_col_));
  out.push_back(':');
  append_cell_ref(out, static_cast<uint32_t>(max_row_), static_cast<uint16_t>(max_col_));
  return out;
}

// ---- the book put together -------------------------------------------------

namespace {

void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v));
  put32(out, static_cast<uint32_t>(v >> 32));
}

// In a 32-bit zip field this value says that the real number stands in the Zip64 data, so a size
// equal to it already needs the wide form.
constexpr uint32_t kZip32Max = 0xFFFFFFFFu;

struct ZipEntry {
  std::string name;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0, size = 0, offset = 0;
};

// A whole deflate of `text` in its own stream: ended by a flush (`last`
// false) or by the final block.
Result<std::string> deflate_piece(std::string_view text, bool last) {
  z_stream zs{};
  if (deflateInit2(&zs, kSheetCompression, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return make_error("The worksheet could not be compressed");
  }
  // One deflate call must take the whole text, so the buffer holds zlib's bound and some room for
  // the flush marker.
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  if (rc != (last ? Z_STREAM_END : Z_OK)) return make_error("The worksheet could not be compressed");
  return out;
}

uint32_t crc_of(std::string_view s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// DOS date and time of now, as a zip entry's header holds them.
std::pair<uint16_t, uint16_t> dos_now() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  // Seconds are kept in steps of two to fit five bits: 13:45:30 becomes 13 << 11 | 45 << 5 | 15 =
  // 28079.
  const auto time = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
  const auto date = static_cast<uint16_t>(((std::max(t.tm_year, 80) - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  return {time, date};
}

// Writes a zip strictly forwards: begin() for a member's header, then exactly its compressed bytes
// through write(), and finish() once after the last member. Sizes and checksum must be known at
// begin(), as no header is patched later. offset_ counts the bytes written here, so output that
// bypassed write() would make the directory point to wrong places.
class ZipOut {
 public:
  explicit ZipOut(ExportFile& file) : file_(file), when_(dos_now()) {}

  void begin(ZipEntry e) {
    e.offset = offset_;
    // One size at the limit moves both into the extra field, which then takes 4 bytes of header
    // and two 8-byte numbers, the 20 declared below.
    const bool wide = e.compressed >= kZip32Max || e.size >= kZip32Max;
    std::string h;
    put32(h, 0x04034b50);
    put16(h, wide ? 45 : 20);
    put16(h, 0);
    put16(h, e.method);
    put16(h, when_.first);
    put16(h, when_.second);
    put32(h, e.crc);
    put32(h, wide ? kZip32Max : static_cast<uint32_t>(e.compressed));
    put32(h, wide ? kZip32Max : static_cast<uint32_t>(e.size));
    put16(h, static_cast<uint32_t>(e.name.size()));
    put16(h, wide ? 20 : 0);
    h.append(e.name);
    if (wide) {
      put16(h, 1);
      put16(h, 16);
      put64(h, e.size);
      put64(h, e.compressed);
    }
    write(h);
    entries_.push_back(std::move(e));
  }

  void write(std::string_view bytes) {
    file_.write(bytes);
    offset_ += bytes.size();
  }

  void finish() {
    const uint64_t directory_at = offset_;
    for (const ZipEntry& e : entries_) {
      const bool wide_size = e.compressed >= kZip32Max || e.size >= kZip32Max;
      const bool wide_offset = e.offset >= kZip32Max;
      // Holds only the numbers whose 32-bit fields carry the marker, in the fixed order size,
      // compressed size, offset: 8 bytes for a small member past the limit, 16 for a large one
      // before it, 24 for both.
      std::string extra;
      if (wide_size) {
        put64(extra, e.size);
        put64(extra, e.compressed);
      }
      if (wide_offset) put64(extra, e.offset);
      std::string h;
      put32(h, 0x02014b50);
      put16(h, (3 << 8) | 45);  // made on Unix
      put16(h, extra.empty() ? 20 : 45);
      put16(h, 0);
      put16(h, e.method);
      put16(h, when_.first);
      put16(h, when_.second);
      put32(h, e.crc);
      put32(h, wide_size ? kZip32Max : static_cast<uint32_t>(e.compressed));
      put32(h, wide_size ? kZip32Max : static_cast<uint32_t>(e.size));
      put16(h, static_cast<uint32_t>(e.name.size()));
      put16(h, extra.empty() ? 0 : static_cast<uint32_t>(extra.size() + 4));
      put16(h, 0);  // comment
      put16(h, 0);  // disk
      put16(h, 0);  // internal attributes
      put32(h, 0100644u << 16);
      put32(h, wide_offset ? kZip32Max : static_cast<uint32_t>(e.offset));
      h.append(e.name);
      if (!extra.empty()) {
        put16(h, 1);
        put16(h, static_cast<uint32_t>(extra.size()));
        h.append(extra);
      }
      write(h);
    }
    const uint64_t directory_size = offset_ - directory_at;
    // The entry count has only 16 bits in the plain end record, where 0xFFFF is the marker, so
    // 65535 entries already need the Zip64 record.
    const bool wide = directory_at >= kZip32Max || directory_size >= kZip32Max || entries_.size() >= 0xFFFF;
    std::string end;
    if (wide) {
      const uint64_t record_at = offset_;
      put32(end, 0x06064b50);
      // The record's length after its signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
      put64(end, 44);
      put16(end, (3 << 8) | 45);
      put16(end, 45);
      put32(end, 0);
      put32(end, 0);
      put64(end, entries_.size());
      put64(end, entries_.size());
      put64(end, directory_size);
      put64(end, directory_at);
      // The locator stands directly before the plain end record, so a reader that finds the latter
      // can reach the Zip64 record.
      put32(end, 0x07064b50);
      put32(end, 0);
      put64(end, record_at);
      put32(end, 1);
    }
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, wide ? 0xFFFF : static_cast<uint32_t>(entries_.size()));
    put16(end, wide ? 0xFFFF : static_cast<uint32_t>(entries_.size()));
    put32(end, wide ? kZip32Max : static_cast<uint32_t>(directory_size));
    put32(end, wide ? kZip32Max : static_cast<uint32_t>(directory_at));
    put16(end, 0);
    write(end);
  }

 private:
  ExportFile& file_;
  std::pair<uint16_t, uint16_t> when_;
  uint64_t offset_ = 0;
  std::vector<ZipEntry> entries_;
};

// Copies `n` bytes of an open zip member or file to the book.
template <class Read>
bool copy_bytes(ZipOut& out, uint64_t n, Read&& read) {
  std::string buffer(1 << 16, '\0');
  while (n > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, buffer.size()));
    const size_t got = read(buffer.data(), want);
    // A short read is a failure: the header already written promises all n bytes.
    if (got != want) return false;
    out.write(std::string_view(buffer.data(), got));
    n -= got;
  }
  return true;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Result<std::string> read_member(zip_t* archive, zip_uint64_t index, uint64_t size) {
  std::unique_ptr<zip_file_t, ZipCloser> in(zip_fopen_index(archive, index, 0));
  if (!in) return make_error("The workbook's sheet could not be read back");
  std::string text(size, '\0');
  if (size && zip_fread(in.get(), text.data(), size) != static_cast<zip_int64_t>(size)) {
    return make_error("The workbook's sheet could not be read back");
  }
  return text;
}

// Our sheet in place of the writer's, which has the same head and tail
// around an empty <sheetData/>.
Status put_own_sheet(ZipOut& out, const std::string& name, const std::string& writer_xml, const XlsxSheetCells& cells) {
  const size_t empty = writer_xml.find("<sheetData/>");
  if (empty == std::string::npos) return make_error("The workbook's sheet has an unexpected form");
  std::string head = writer_xml.substr(0, empty) + "<sheetData>";
  const std::string tail = "</sheetData>" + writer_xml.substr(empty + 12);
  if (const size_t d = head.find("<dimension ref=\""); d != std::string::npos) {
    const size_t end = head.find('"', d + 16);
    if (end != std::string::npos) head.replace(d + 16, end - d - 16, cells.dimension());
  }
  // The head and the cells end in a flush on a byte boundary and only the tail has the final
  // block, so the three pieces laid end to end form one deflate stream. Each was compressed with
  // its own state and refers back to nothing in the piece before.
  KAVRIN_TRY(head_z, deflate_piece(head, false));
  KAVRIN_TRY(tail_z, deflate_piece(tail, true));
  ZipEntry e;
  e.name = name;
  e.method = ZIP_CM_DEFLATE;
  e.size = head.size() + cells.size() + tail.size();
  e.compressed = head_z.size() + cells.compressed_size() + tail_z.size();
  // Combining needs only the two checksums and the second part's length, so the cells need not be
  // decompressed. The order must be that of the text: head, cells, tail.
  uLong crc = crc32_combine(crc_of(head), cells.crc(), static_cast<z_off_t>(cells.size()));
  e.crc = static_cast<uint32_t>(crc32_combine(crc, crc_of(tail), static_cast<z_off_t>(tail.size())));
  out.begin(std::move(e));
  out.write(head_z);
  FILE* data = cells.data();
  if (std::fseek(data, 0, SEEK_SET) != 0) return make_error("The worksheet's temporary file could not be read");
  if (!copy_bytes(out, cells.compressed_size(), [&](char* p, size_t n) { return std::fread(p, 1, n, data); })) {
    return make_error("The worksheet's temporary file could not be read");
  }
  out.write(tail_z);
  return {};
}

}  // namespace

// Expects a complete writer's book and finish() to have succeeded on each sheet with cells. It
// opens the output but does not commit it, so the target changes only when the caller calls
// commit().
Status assemble_xlsx(const std::string& writer_book, const std::vector<XlsxOwnSheet>& sheets, ExportFile& file) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(writer_book.c_str(), ZIP_RDONLY, &code));
  if (!archive) return make_error("The workbook could not be read back to put its sheets in");
  KAVRIN_CHECK(file.open());
  ZipOut out(file);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), index, 0, &st) != 0 || !st.name) {
      return make_error("The workbook could not be read back to put its sheets in");
    }
    const std::string name = st.name;
    const XlsxSheetCells* own = nullptr;
    for (const XlsxOwnSheet& s : sheets) {
      // A sheet without cells is not replaced: the writer's own part is copied, and dimension() is
      // not asked for bounds that were never set.
      if (s.cells && !s.cells->empty() && name == fmt::format("xl/worksheets/sheet{}.xml", s.number)) own = s.cells;
    }
    if (own) {
      KAVRIN_TRY(xml, read_member(archive.get(), index, st.size));
      KAVRIN_CHECK(put_own_sheet(out, name, xml, *own));
    } else {
      // Every other part as the writer compressed it.
      std::unique_ptr<zip_file_t, ZipCloser> in(zip_fopen_index(archive.get(), index, ZIP_FL_COMPRESSED));
      if (!in) return make_error("The workbook could not be read back to put its sheets in");
      ZipEntry e;
      e.name = name;
      e.method = st.comp_method;
      e.crc = st.crc;
      e.size = st.size;
      e.compressed = st.comp_size;
      out.begin(std::move(e));
      if (!copy_bytes(out, st.comp_size, [&](char* p, size_t n) {
            const zip_int64_t got = zip_fread(in.get(), p, n);
            // Zero makes copy_bytes() fail, since it asks for at least one byte each time.
            return got < 0 ? size_t{0} : static_cast<size_t>(got);
          })) {
        return make_error("The workbook could not be read back to put its sheets in");
      }
    }
    KAVRIN_CHECK(file.written());
  }
  out.finish();
  return file.written();
}

}  // namespace kavrin
