#include "platform/spreadsheet/xls_biff.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/spreadsheet/workbook.hpp"
#include "platform/spreadsheet/xls_bytes.hpp"

namespace kavrin::sheet {
namespace {

using xls::le16;
using xls::le32;
using xls::le_double;

namespace record {
constexpr uint16_t kFormula = 0x0006;
constexpr uint16_t kEof = 0x000A;
constexpr uint16_t kDateMode = 0x0022;
constexpr uint16_t kFilePass = 0x002F;
constexpr uint16_t kContinue = 0x003C;
constexpr uint16_t kBoundSheet = 0x0085;
constexpr uint16_t kMulRk = 0x00BD;
constexpr uint16_t kXf = 0x00E0;
constexpr uint16_t kNumber = 0x0203;
constexpr uint16_t kBoolErr = 0x0205;
constexpr uint16_t kString = 0x0207;
constexpr uint16_t kArray = 0x0221;
constexpr uint16_t kTable = 0x0236;
constexpr uint16_t kRk = 0x027E;
constexpr uint16_t kFormat = 0x041E;
constexpr uint16_t kSharedFormula = 0x04BC;
constexpr uint16_t kBof = 0x0809;
}  // namespace record

constexpr uint16_t kBiff8 = 0x0600;
constexpr uint16_t kGlobalsSubstream = 0x0005;
constexpr uint16_t kWorksheetSubstream = 0x0010;
// What an office program keeps in one cell.
constexpr size_t kMaxTextChars = 32767;

Error damaged(std::string_view what) { return make_error(fmt::format("the file is damaged ({})", what)); }

struct Record {
  uint16_t type = 0;
  std::string_view body;
  size_t at = 0;  // of its header in the stream
};

// The records of the stream from one place on.
class Records {
 public:
  Records(std::string_view stream, size_t at) : stream_(stream), at_(at) {}

  // The next record, or nothing at the stream's end.
  Result<std::optional<Record>> next() {
    if (at_ >= stream_.size()) return std::optional<Record>();
    if (stream_.size() - at_ < 4) return damaged(fmt::format("a record at byte {} is cut short", at_));
    const uint16_t type = le16(stream_, at_);
    const uint16_t size = le16(stream_, at_ + 2);
    if (stream_.size() - at_ - 4 < size) {
      return damaged(fmt::format("a record at byte {} runs past the end of the workbook", at_));
    }
    Record r{type, stream_.substr(at_ + 4, size), at_};
    at_ += 4 + size;
    return std::optional<Record>(r);
  }

  // The next record when it is a CONTINUE record, which then is taken.
  std::optional<std::string_view> take_continue() {
    if (stream_.size() - std::min(at_, stream_.size()) < 4 || le16(stream_, at_) != record::kContinue) {
      return std::nullopt;
    }
    const uint16_t size = le16(stream_, at_ + 2);
    if (stream_.size() - at_ - 4 < size) return std::nullopt;
    auto body = stream_.substr(at_ + 4, size);
    at_ += 4 + size;
    return body;
  }

 private:
  std::string_view stream_;
  size_t at_;
};

std::string utf8_of(const std::u16string& units) {
  std::string out(units.size() * 3, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, units.data(),
                     static_cast<int32_t>(units.size()), 0xFFFD, nullptr, &status);
  out.resize(U_SUCCESS(status) ? static_cast<size_t>(length) : 0);
  return out;
}

// `count` characters from `at` in `body`: one byte each (the high byte left
// out) or two, as `high_byte` says; past the body's end they go on in the
// CONTINUE records that follow, each opening with its own flags byte.
// Without `more` they must all stand in the body. Nothing when cut short.
std::optional<std::string> read_characters(std::string_view body, size_t at, size_t count, bool high_byte,
                                           Records* more) {
  std::u16string units;
  units.reserve(count);
  while (units.size() < count) {
    const size_t width = high_byte ? 2 : 1;
    const size_t here = std::min(count - units.size(), (body.size() - std::min(at, body.size())) / width);
    for (size_t i = 0; i < here; ++i, at += width) {
      units.push_back(high_byte ? static_cast<char16_t>(le16(body, at)) : static_cast<unsigned char>(body[at]));
    }
    if (units.size() == count) break;
    if (at != body.size() || !more) return std::nullopt;  // half a character, or no more records
    auto next = more->take_continue();
    if (!next || next->empty()) return std::nullopt;
    body = *next;
    high_byte = (static_cast<unsigned char>(body[0]) & 0x01) != 0;
    at = 1;
  }
  return utf8_of(units);
}

double rk_number(uint32_t rk) {
  double value;
  if (rk & 0x02) {
    value = static_cast<double>(static_cast<int32_t>(rk) >> 2);
  } else {
    const uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFC) << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  return (rk & 0x01) ? value / 100 : value;
}

// A BOF record of a BIFF8 substream; its substream kind.
std::optional<uint16_t> substream_kind(const Record& r) {
  if (r.type != record::kBof || r.body.size() < 4 || le16(r.body, 0) != kBiff8) return std::nullopt;
  return le16(r.body, 2);
}

class SheetReader {
 public:
  SheetReader(const XlsGlobals& globals, XlsSheetCells& out) : globals_(globals), out_(out) {}

  std::optional<DateShape> shape_of(uint16_t xf) const {
    return xf < globals_.xf_shapes.size() ? globals_.xf_shapes[xf] : std::nullopt;
  }

  Status add(uint16_t row, size_t column, XlsCell cell) {
    if (column >= kMaxColumns) return damaged(fmt::format("a cell in column {}, past the last column", column + 1));
    cell.row = row;
    cell.column = static_cast<uint16_t>(column);
    out_.cells.push_back(cell);
    return {};
  }

  // A number cell matters only when its format shows a date: freexl keeps
  // the others as the file has them.
  Status number(uint16_t row, size_t column, uint16_t xf, double value) {
    auto shape = shape_of(xf);
    if (!shape) return {};
    return add(row, column, {.kind = XlsCell::Kind::kDate, .code = static_cast<uint8_t>(*shape), .number = value});
  }

  Status formula(const Record& r) {
    if (r.body.size() < 20) return damaged(fmt::format("a formula at byte {} is cut short", r.at));
    const uint16_t row = le16(r.body, 0), column = le16(r.body, 2), xf = le16(r.body, 4);
    auto result = r.body.substr(6, 8);
    if (le16(result, 6) != 0xFFFF) {
      const double value = le_double(result, 0);
      if (auto shape = shape_of(xf)) {
        return add(row, column, {.kind = XlsCell::Kind::kDate, .code = static_cast<uint8_t>(*shape), .number = value});
      }
      return add(row, column, {.kind = XlsCell::Kind::kNumber, .number = value});
    }
    const auto byte = static_cast<uint8_t>(result[2]);
    switch (static_cast<uint8_t>(result[0])) {
      case 0:  // a text, in the STRING record that follows
        text_pending_ = std::pair(row, column);
        return {};
      case 1: return add(row, column, {.kind = XlsCell::Kind::kBool, .code = static_cast<uint8_t>(byte != 0)});
      case 2: return add(row, column, {.kind = XlsCell::Kind::kError, .code = byte});
      case 3: return text(row, column, "");
      default:
        return damaged(fmt::format("the formula in row {}, column {} has a result of an unknown kind", row + 1,
                                   column + 1));
    }
  }

  Status string(const Record& r, Records& records) {
    if (!text_pending_) return {};  // a STRING record of no text formula
    const uint16_t row = text_pending_->first, column = text_pending_->second;
    text_pending_.reset();
    auto cut_short = [&] {
      return damaged(fmt::format("the text of the formula in row {}, column {} is cut short", row + 1, column + 1));
    };
    if (r.body.size() < 3) return cut_short();
    const size_t count = le16(r.body, 0);
    if (count > kMaxTextChars) {
      return make_error(fmt::format("the text of the formula in row {}, column {} is over the limit of {} characters",
                                    row + 1, column + 1, kMaxTextChars));
    }
    auto value = read_characters(r.body, 3, count, (static_cast<uint8_t>(r.body[2]) & 0x01) != 0, &records);
    if (!value) return cut_short();
    return text(row, column, std::move(*value));
  }

  Status boolerr(const Record& r) {
    if (r.body.size() < 8) return damaged(fmt::format("a boolean or error cell at byte {} is cut short", r.at));
    const uint16_t row = le16(r.body, 0), column = le16(r.body, 2);
    const auto value = static_cast<uint8_t>(r.body[6]);
    if (r.body[7] != 0) return add(row, column, {.kind = XlsCell::Kind::kError, .code = value});
    return add(row, column, {.kind = XlsCell::Kind::kBool, .code = static_cast<uint8_t>(value != 0)});
  }

  // Whether the record may stand between a text formula and its STRING.
  static bool between_formula_and_text(uint16_t type) {
    return type == record::kSharedFormula || type == record::kArray || type == record::kTable ||
           type == record::kContinue;
  }

  Status missing_text() const {
    if (!text_pending_) return {};
    return damaged(fmt::format("the text of the formula in row {}, column {} is missing", text_pending_->first + 1,
                               text_pending_->second + 1));
  }

 private:
  Status text(uint16_t row, uint16_t column, std::string value) {
    out_.texts.push_back(std::move(value));
    return add(row, column, {.kind = XlsCell::Kind::kText, .text = static_cast<uint32_t>(out_.texts.size() - 1)});
  }

  const XlsGlobals& globals_;
  XlsSheetCells& out_;
  std::optional<std::pair<uint16_t, uint16_t>> text_pending_;
};

}  // namespace

std::string xls_error_text(uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#DATA!";
    default: return "#ERROR!";
  }
}

Cell XlsSheetCells::cell(const XlsCell& c) const {
  switch (c.kind) {
    case XlsCell::Kind::kNumber: return Cell(c.number);
    case XlsCell::Kind::kDate: return Cell(DateSerial{c.number, static_cast<DateShape>(c.code), is_1904});
    case XlsCell::Kind::kText: return Cell(texts.at(c.text));
    case XlsCell::Kind::kBool: return Cell(c.code != 0);
    case XlsCell::Kind::kError: return Cell(ErrorCode{xls_error_text(c.code)});
  }
  return Cell(Empty{});
}

Result<XlsGlobals> read_xls_globals(std::string_view stream) {
  Records records(stream, 0);
  KAVRIN_TRY(first, records.next());
  if (!first || substream_kind(*first) != kGlobalsSubstream) return damaged("no BIFF8 workbook globals");
  XlsGlobals globals;
  std::unordered_map<uint16_t, std::optional<DateShape>> custom_formats;
  std::vector<uint16_t> xf_formats;
  while (true) {
    KAVRIN_TRY(next, records.next());
    if (!next || next->type == record::kEof) break;
    const Record& r = *next;
    switch (r.type) {
      case record::kFilePass: return make_error("it is protected by a password");
      case record::kDateMode:
        if (r.body.size() >= 2) globals.is_1904 = le16(r.body, 0) == 1;
        break;
      case record::kFormat: {
        if (r.body.size() < 5) return damaged(fmt::format("a number format at byte {} is cut short", r.at));
        auto code = read_characters(r.body, 5, le16(r.body, 2), (static_cast<uint8_t>(r.body[4]) & 0x01) != 0,
                                    &records);
        if (!code) return damaged(fmt::format("a number format at byte {} is cut short", r.at));
        custom_formats[le16(r.body, 0)] = date_shape(*code);
        break;
      }
      case record::kXf:
        if (r.body.size() < 4) return damaged(fmt::format("a cell format at byte {} is cut short", r.at));
        xf_formats.push_back(le16(r.body, 2));
        break;
      case record::kBoundSheet: {
        if (r.body.size() < 8) return damaged(fmt::format("a sheet entry at byte {} is cut short", r.at));
        auto name = read_characters(r.body, 8, static_cast<uint8_t>(r.body[6]),
                                    (static_cast<uint8_t>(r.body[7]) & 0x01) != 0, nullptr);
        if (!name) return damaged(fmt::format("a sheet name at byte {} is cut short", r.at));
        globals.sheets.push_back({std::move(*name), le32(r.body, 0)});
        break;
      }
      default: break;
    }
  }
  globals.xf_shapes.reserve(xf_formats.size());
  for (uint16_t id : xf_formats) {
    auto custom = custom_formats.find(id);
    globals.xf_shapes.push_back(custom != custom_formats.end() ? custom->second : builtin_date_shape(id));
  }
  return globals;
}

Result<XlsSheetCells> read_xls_sheet_cells(std::string_view stream, const XlsGlobals& globals, uint32_t offset) {
  XlsSheetCells out;
  out.is_1904 = globals.is_1904;
  Records records(stream, offset);
  KAVRIN_TRY(first, records.next());
  if (!first || !substream_kind(*first)) return damaged("a sheet does not begin where the workbook says");
  if (substream_kind(*first) != kWorksheetSubstream) return out;

  SheetReader reader(globals, out);
  // Charts embedded in the sheet are substreams of their own inside it.
  size_t depth = 1;
  while (depth > 0) {
    KAVRIN_TRY(next, records.next());
    if (!next) break;  // a sheet without its end: what it has
    const Record& r = *next;
    if (r.type == record::kBof) {
      ++depth;
      continue;
    }
    if (r.type == record::kEof) {
      --depth;
      continue;
    }
    if (depth > 1) continue;
    if (r.type != record::kString && !SheetReader::between_formula_and_text(r.type)) {
      KAVRIN_CHECK(reader.missing_text());
    }
    switch (r.type) {
      case record::kFormula: KAVRIN_CHECK(reader.formula(r)); break;
      case record::kString: KAVRIN_CHECK(reader.string(r, records)); break;
      case record::kBoolErr: KAVRIN_CHECK(reader.boolerr(r)); break;
      case record::kNumber:
        if (r.body.size() < 14) return damaged(fmt::format("a number cell at byte {} is cut short", r.at));
        KAVRIN_CHECK(reader.number(le16(r.body, 0), le16(r.body, 2), le16(r.body, 4), le_double(r.body, 6)));
        break;
      case record::kRk:
        if (r.body.size() < 10) return damaged(fmt::format("a number cell at byte {} is cut short", r.at));
        KAVRIN_CHECK(reader.number(le16(r.body, 0), le16(r.body, 2), le16(r.body, 4), rk_number(le32(r.body, 6))));
        break;
      case record::kMulRk: {
        // Row, first column, then a format and a number per cell, then the last column.
        if (r.body.size() < 6 || (r.body.size() - 6) % 6 != 0) {
          return damaged(fmt::format("a row of number cells at byte {} is cut short", r.at));
        }
        const uint16_t row = le16(r.body, 0), first_column = le16(r.body, 2);
        for (size_t i = 0; i < (r.body.size() - 6) / 6; ++i) {
          const size_t at = 4 + 6 * i;
          KAVRIN_CHECK(reader.number(row, size_t{first_column} + i, le16(r.body, at),
                                     rk_number(le32(r.body, at + 2))));
        }
        break;
      }
      default: break;
    }
  }
  KAVRIN_CHECK(reader.missing_text());

  // One cell per place, the last record for it winning, in reading order.
  auto before = [](const XlsCell& a, const XlsCell& b) {
    return std::pair(a.row, a.column) < std::pair(b.row, b.column);
  };
  std::stable_sort(out.cells.begin(), out.cells.end(), before);
  auto last = std::unique(out.cells.rbegin(), out.cells.rend(),
                          [&](const XlsCell& a, const XlsCell& b) { return !before(a, b) && !before(b, a); });
  out.cells.erase(out.cells.begin(), last.base());
  return out;
}

}  // namespace kavrin::sheet
