// XLSX (Office Open XML) sheets: workbook, relationships, shared strings and
// styles are read once at open; each sheet is streamed cell by cell.

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "platform/spreadsheet/date_formats.hpp"
#include "platform/spreadsheet/workbook.hpp"
#include "platform/spreadsheet/zip_xml.hpp"

namespace kavrin::sheet {
namespace {

// "xl/workbook.xml" + "worksheets/sheet1.xml" -> "xl/worksheets/sheet1.xml";
// "." and ".." segments are resolved, and an absolute target ("/xl/...")
// names the member from the root.
std::string resolve_target(std::string_view base_member, std::string_view target) {
  // Segments work as a stack: each ".." takes off the last one, so base "xl/workbook.xml" with
  // target "../custom/a.xml" gives "custom/a.xml".
  std::vector<std::string_view> segments;
  auto add = [&](std::string_view path) {
    while (true) {
      const size_t slash = path.find('/');
      const std::string_view segment = path.substr(0, slash);
      if (segment == "..") {
        // A ".." with nothing left to take off is dropped, so the result never climbs above the
        // root of the archive.
        if (!segments.empty()) segments.pop_back();
      } else if (segment != ".") {
        segments.push_back(segment);
      }
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
  };
  if (!target.empty() && target.front() == '/') {
    target.remove_prefix(1);
  } else if (auto slash = base_member.rfind('/'); slash != std::string_view::npos) {
    // Only the directory of the base counts: "xl/workbook.xml" gives "xl". A base without a slash,
    // like the empty one load() passes for the root relationships, gives nothing.
    add(base_member.substr(0, slash));
  }
  add(target);
  std::string path;
  for (auto segment : segments) {
    if (!path.empty()) path += '/';
    path += segment;
  }
  return path;
}

// The relationships of a part sit in a "_rels" directory beside it: "xl/workbook.xml" ->
// "xl/_rels/workbook.xml.rels".
std::string rels_of(const std::string& member) {
  auto slash = member.rfind('/');
  if (slash == std::string::npos) return "_rels/" + member + ".rels";
  return member.substr(0, slash) + "/_rels/" + member.substr(slash + 1) + ".rels";
}

struct Relationship {
  std::string type;
  std::string target;
};

// Gathers the relationships of one part by id. load() searches the map by type to find the
// workbook, shared strings and styles, and by id to find the part of each sheet.
class RelsHandler : public XmlHandler {
 public:
  std::unordered_map<std::string, Relationship> by_id;
  void start(std::string_view name, const char** a) override {
    if (name != "Relationship") return;
    const char* id = xml_attribute(a, "Id");
    const char* type = xml_attribute(a, "Type");
    const char* target = xml_attribute(a, "Target");
    // An entry without an id or a target is skipped, and a repeated id keeps the later one. A
    // missing type is kept as empty text, because a sheet is found by its id alone.
    if (id && target) by_id[id] = Relationship{type ? type : "", target};
  }
  void end(std::string_view) override {}
  void text(std::string_view) override {}
};

// Reads the sheet list and the date system. `names` and `relationships` run in parallel: load()
// pairs entry i of one with entry i of the other, so a sheet must go into both or neither.
class WorkbookHandler : public XmlHandler {
 public:
  explicit WorkbookHandler(const ReadLimits& limits) : limits_(limits) {}
  SheetNameList names;
  std::vector<std::string> relationships;  // of each sheet in `names`
  bool is_1904 = false;
  void start(std::string_view name, const char** a) override {
    if (name == "workbookPr") {
      const char* date1904 = xml_attribute(a, "date1904");
      is_1904 = date1904 && (std::string_view(date1904) == "1" || std::string_view(date1904) == "true");
      return;
    }
    if (name != "sheet") return;
    const char* sheet_name = xml_attribute(a, "name");
    // Files write this attribute as "r:id"; xml_attribute drops the prefix, and "sheetId" does not
    // match because the whole local name is compared.
    const char* rel = xml_attribute(a, "id");
    if (!sheet_name || !rel) return;
    // A refused name fails the parse before its relationship is added, so the two lists stay in
    // step.
    if (auto refused = names.add(sheet_name, limits_)) {
      failure = std::move(refused);
      return;
    }
    relationships.emplace_back(rel);
  }
  void end(std::string_view) override {}
  void text(std::string_view) override {}

 private:
  const ReadLimits& limits_;
};

// Reads exactly four hex digits at `p`, which the caller has checked to lie inside the text.
// from_chars stops at the first other character, so comparing `end` rejects "00G1".
bool hex_unit(const char* p, uint32_t& unit) {
  auto [end, ec] = std::from_chars(p, p + 4, unit, 16);
  return ec == std::errc() && end == p + 4;
}

// Office Open XML writes a character that XML cannot carry as _xHHHH_ (a
// UTF-16 unit in hex), and the underscore of a text that only looks like
// one as _x005F_. Decodes `text` from `from` on in place (it only shrinks),
// in one pass, so "_x005F_x000D_" is the text "_x000D_". A surrogate pair
// is one character; half a pair names none and stays as it is.
void decode_escapes(std::string& text, size_t from) {
  // Text without "_x" has no escape and is left untouched, without the copying pass below.
  if (text.find("_x", from) == std::string::npos) return;
  auto escape_at = [&](size_t i, uint32_t& unit) {
    return i + 7 <= text.size() && text[i] == '_' && text[i + 1] == 'x' && text[i + 6] == '_' &&
           hex_unit(text.data() + i + 2, unit);
  };
  // `out` is the write position and `i` the read position. `out` never passes `i`, so the bytes
  // still to be read are intact when escape_at looks at them.
  size_t out = from;
  for (size_t i = from; i < text.size();) {
    uint32_t unit = 0, low = 0;
    if (escape_at(i, unit)) {
      UChar32 code_point = -1;
      size_t used = 7;
      // "_xD83D__xDE00_" is a pair: 14 bytes become the four UTF-8 bytes of U+1F600. If no trail
      // unit follows, code_point stays -1 and the escape is copied as plain text.
      if (U16_IS_LEAD(unit)) {
        if (escape_at(i + 7, low) && U16_IS_TRAIL(low)) {
          code_point = U16_GET_SUPPLEMENTARY(unit, low);
          used = 14;
        }
      } else if (!U16_IS_TRAIL(unit)) {
        code_point = static_cast<UChar32>(unit);
      }
      if (code_point >= 0) {
        // The macro checks no bounds and moves `out` on itself. It has room, since at most three
        // bytes replace seven and four replace fourteen.
        U8_APPEND_UNSAFE(text.data(), out, code_point);
        i += used;
        continue;
      }
    }
    // Only one byte is copied, so the scan looks for an escape again at the very next position.
    text[out++] = text[i++];
  }
  text.resize(out);
}

// The shared strings end to end in one text: a string costs its bytes and
// one offset, not a string object each (a deque: growing never copies).
class SharedStrings {
 public:
  size_t size() const { return ends_.size(); }
  std::string_view operator[](size_t i) const {
    // ends_ holds where each string stops, and a string begins where the one before it stops. With
    // ends 3, 3, 7, string 1 is empty and string 2 is bytes 3 to 6.
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  // Starts an empty string at the end of the text. It must come before append_to_last and
  // decode_last_from, which both change the last entry of ends_.
  void add() { ends_.push_back(text_.size()); }
  size_t text_size() const { return text_.size(); }
  // Decodes the escapes of the last string from `offset` of the whole text on.
  void decode_last_from(size_t offset) {
    // `offset` must lie within the last string: decoding shortens the text behind it, and only the
    // last end is set again afterwards.
    decode_escapes(text_, offset);
    ends_.back() = text_.size();
  }
  // Appends to the last string.
  bool append_to_last(std::string_view data, size_t limit) {
    const size_t begin = ends_.size() < 2 ? 0 : ends_[ends_.size() - 2];
    // The room left is worked out without going below zero. With a limit of 10 and 8 bytes held, 2
    // more fit and 3 are refused, leaving the string as it was.
    if (data.size() > limit - std::min(limit, text_.size() - begin)) return false;
    text_.append(data);
    ends_.back() = text_.size();
    return true;
  }

 private:
  std::string text_;
  std::deque<size_t> ends_;
};

// <si> items: plain <t>, or rich-text runs <r><t>, concatenated; phonetic
// runs (<rPh>) are not part of the text.
class SharedStringsHandler : public XmlHandler {
 public:
  explicit SharedStringsHandler(const ReadLimits& limits) : limits_(limits) {}
  SharedStrings strings;
  void start(std::string_view name, const char**) override {
    if (name == "si") {
      if (strings.size() >= limits_.shared_strings) {
        failure = limit_text("the count of shared strings", limits_.shared_strings);
        return;
      }
      strings.add();
      in_item_ = true;
    } else if (name == "rPh") {
      // A phonetic run has <t> elements of its own; while this count is above zero they are passed
      // over.
      ++phonetic_;
    } else if (name == "t" && in_item_ && phonetic_ == 0) {
      in_text_ = true;
      // Remembers where this run starts, so that end() decodes this run and does not decode
      // earlier runs a second time.
      text_begin_ = strings.text_size();
    }
  }
  void end(std::string_view name) override {
    if (name == "si") {
      in_item_ = false;
    } else if (name == "rPh") {
      --phonetic_;
    } else if (name == "t" && in_text_) {
      // Each run's text is escaped on its own.
      strings.decode_last_from(text_begin_);
      in_text_ = false;
    }
  }
  void text(std::string_view data) override {
    // The limit covers the whole item, not one run: earlier runs count as decoded, the current one
    // still with its escapes.
    if (in_text_ && !strings.append_to_last(data, limits_.cell_text_bytes)) {
      failure = limit_text("one shared string's text", limits_.cell_text_bytes, "bytes");
    }
  }

 private:
  const ReadLimits& limits_;
  bool in_item_ = false, in_text_ = false;
  size_t text_begin_ = 0;  // where the text of the <t> being read begins
  int phonetic_ = 0;
};

// Gathers the two tables that load() joins to learn which cell styles show dates: format codes by
// id, and the format id of each cell style.
class StylesHandler : public XmlHandler {
 public:
  std::unordered_map<int, std::string> custom_formats;
  std::vector<int> xf_formats;  // cellXfs index -> numFmtId
  void start(std::string_view name, const char** a) override {
    if (name == "numFmt") {
      const char* id = xml_attribute(a, "numFmtId");
      const char* code = xml_attribute(a, "formatCode");
      if (id && code) custom_formats[std::atoi(id)] = code;
    } else if (name == "cellXfs") {
      // <xf> also appears under cellStyleXfs. A cell's style index counts only those in cellXfs,
      // so the others must not be added.
      in_cell_xfs_ = true;
    } else if (name == "xf" && in_cell_xfs_) {
      const char* id = xml_attribute(a, "numFmtId");
      // An <xf> without a format id still takes its place as format 0; skipping it would shift the
      // index of each later style.
      xf_formats.push_back(id ? std::atoi(id) : 0);
    }
  }
  void end(std::string_view name) override {
    if (name == "cellXfs") in_cell_xfs_ = false;
  }
  void text(std::string_view) override {}

 private:
  bool in_cell_xfs_ = false;
};

// "BC12" -> column 54 (from 0) and row 11 (from 0).
bool parse_reference(std::string_view ref, uint32_t& row, uint32_t& column) {
  size_t i = 0;
  uint64_t col = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    // Letters are digits from 1 to 26 in base 26, and `| 0x20` makes them lower case. For "BC", B
    // gives 2 and C gives 2 * 26 + 3 = 55, which is column 54 from 0.
    col = col * 26 + static_cast<uint64_t>((ref[i] | 0x20) - 'a' + 1);
    // Checking within the loop keeps `col` small, so a long run of letters cannot overflow it.
    if (col > kMaxColumns) return false;
    ++i;
  }
  uint64_t r = 0;
  auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
  // col == 0 means there were no letters, as in "12". The digits must reach the end of the text,
  // and row 0 is refused before 1 is taken off. `row` and `column` are set only on success.
  if (col == 0 || ec != std::errc() || end != ref.data() + ref.size() || r == 0 || r > kMaxRows) return false;
  row = static_cast<uint32_t>(r - 1);
  column = static_cast<uint32_t>(col - 1);
  return true;
}

// Accepts a number only if it fills the whole text apart from blanks around it: " 1.5 " is 1.5,
// while "1.5x" and an empty text give nullopt.
std::optional<double> parse_double(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  // from_chars does not take a leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Turns the events of one sheet into calls to the sink, one per cell with a value, holding only
// the current cell. Rows and columns must strictly increase, so the sink gets cells in reading
// order without repeats. The references it keeps must outlive the parse.
class SheetHandler : public XmlHandler {
 public:
  SheetHandler(const SharedStrings& strings, const std::vector<std::optional<DateShape>>& date_styles,
               bool is_1904, const ReadLimits& limits, CellSink& sink)
      : strings_(strings), date_styles_(date_styles), is_1904_(is_1904), limits_(limits), sink_(sink) {}

  void start(std::string_view name, const char** a) override {
    if (name == "row") {
      const char* r = xml_attribute(a, "r");
      uint64_t n = 0;
      if (r) {
        auto [end, ec] = std::from_chars(r, r + std::strlen(r), n);
        if (ec != std::errc() || n == 0 || n > kMaxRows) return fail(fmt::format("Invalid row number '{}'", r));
        n -= 1;
      } else {
        // A row without a number follows the one before it, or is row 0 when it is the first.
        n = have_row_ ? row_ + 1 : 0;
      }
      if (have_row_ && n <= row_) return fail(fmt::format("Rows out of order at row {}", n + 1));
      if (n >= kMaxRows) return fail("Sheet has too many rows");
      row_ = static_cast<uint32_t>(n);
      have_row_ = true;
      // -1 means no cell yet: a first cell without a reference lands in column 0, and one with a
      // reference to column A still passes the order check.
      column_ = -1;
      row_text_ = 0;
    } else if (name == "c") {
      const char* ref = xml_attribute(a, "r");
      uint32_t row = row_, column = 0;
      if (ref) {
        if (!parse_reference(ref, row, column)) return fail(fmt::format("Invalid cell reference '{}'", ref));
        // row_ is 0 before any row has begun, so "A1" would match it by chance; have_row_ catches
        // that case.
        if (row != row_ || !have_row_) return fail(fmt::format("Cell {} lies outside its row", ref));
        if (static_cast<int64_t>(column) <= column_) return fail(fmt::format("Cells out of order at {}", ref));
      } else {
        if (!have_row_) return fail("Cell outside a row");
        column = static_cast<uint32_t>(column_ + 1);
        if (column >= kMaxColumns) return fail("Row has too many cells");
      }
      column_ = column;
      const char* t = xml_attribute(a, "t");
      type_ = t ? t : "n";
      const char* s = xml_attribute(a, "s");
      style_ = s ? std::atoi(s) : 0;
      value_.clear();
      inline_text_.clear();
      has_value_ = has_inline_ = false;
      in_cell_ = true;
    } else if (in_cell_ && name == "v") {
      in_value_ = true;
      // Set even if <v> turns out empty, so end() can tell an empty value from a missing one.
      has_value_ = true;
    } else if (in_cell_ && name == "is") {
      has_inline_ = true;
    } else if (in_cell_ && name == "rPh") {
      ++phonetic_;
    } else if (in_cell_ && has_inline_ && name == "t" && phonetic_ == 0) {
      in_text_ = true;
      // Inline text may come in several runs. Each is decoded from its own start, as with shared
      // strings.
      text_begin_ = inline_text_.size();
    }
  }

  void end(std::string_view name) override {
    if (name == "v") {
      in_value_ = false;
    } else if (name == "t") {
      if (in_text_) decode_escapes(inline_text_, text_begin_);  // each run's text on its own
      in_text_ = false;
    } else if (name == "rPh") {
      --phonetic_;
    } else if (name == "c" && in_cell_) {
      in_cell_ = false;
      auto value = finish_cell();
      // finish_cell also returns nullopt for a cell that is merely empty, so `failure` alone tells
      // an error apart.
      if (failure) return;
      if (value) {
        row_text_ += cell_text_size(*value);
        // The sum covers the cells of one row and is checked before the sink gets the cell that
        // passes the limit.
        if (row_text_ > limits_.row_text_bytes) {
          failure = limit_text("the text of one row", limits_.row_text_bytes, "bytes");
          return;
        }
      }
      // False from the sink ends the parse early through `stop`, which parse() does not report as
      // an error.
      if (value && !sink_.cell(row_, static_cast<uint32_t>(column_), std::move(*value))) stop = true;
    }
  }

  void text(std::string_view data) override {
    // Expat may deliver one text in several pieces, so pieces are appended. Text outside <v> and
    // inline <t>, such as a formula in <f>, goes nowhere.
    std::string* to = in_value_ ? &value_ : in_text_ ? &inline_text_ : nullptr;
    if (to && !append_within(*to, data, limits_.cell_text_bytes)) {
      failure = limit_text("one cell's text", limits_.cell_text_bytes, "bytes");
    }
  }

 private:
  void fail(std::string text) { failure = fmt::format("Cannot read the sheet: {}", text); }

  // Makes the cell from its type and gathered text once </c> is reached. nullopt means no cell to
  // report, or an error if `failure` is set.
  std::optional<Cell> finish_cell() {
    if (type_ == "inlineStr") return has_inline_ ? std::optional<Cell>(inline_text_) : std::nullopt;
    if (!has_value_) return std::nullopt;  // a styled cell with no value is not a used cell
    if (type_ == "s") {
      size_t index = 0;
      auto [end, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), index);
      // Without a shared strings part strings_ is empty, so each index fails here.
      if (ec != std::errc() || index >= strings_.size()) {
        fail(fmt::format("Shared string {} does not exist", value_));
        return std::nullopt;
      }
      return Cell(std::string(strings_[index]));
    }
    if (type_ == "str") return Cell(value_);
    if (type_ == "b") return Cell(value_ == "1" || value_ == "true");
    if (type_ == "e") return Cell(ErrorCode{error_code_text(value_)});
    if (type_ == "d") return Cell(IsoText{value_});
    // What is left is "n", the default, and types not handled above. Text that does not read as a
    // number is kept as text rather than failing the sheet.
    auto number = parse_double(value_);
    if (!number) return Cell(value_);
    // A style index outside the table, negative ones included, leaves a plain number. An empty
    // entry in the table means that the style shows no date.
    if (style_ >= 0 && static_cast<size_t>(style_) < date_styles_.size() && date_styles_[style_]) {
      return Cell(DateSerial{*number, *date_styles_[style_], is_1904_});
    }
    return Cell(*number);
  }

  const SharedStrings& strings_;
  const std::vector<std::optional<DateShape>>& date_styles_;
  bool is_1904_;
  const ReadLimits& limits_;
  CellSink& sink_;
  uint32_t row_ = 0;
  size_t row_text_ = 0;
  bool have_row_ = false;
  int64_t column_ = -1;
  std::string type_;
  int style_ = 0;
  std::string value_, inline_text_;
  size_t text_begin_ = 0;  // where the text of the <t> being read begins
  bool in_cell_ = false, in_value_ = false, in_text_ = false, has_value_ = false, has_inline_ = false;
  int phonetic_ = 0;
};

// load() must succeed before the other methods are used. It fills names_ and members_ in parallel
// and keeps strings and styles, which each scan then only reads, so sheets can be scanned in any
// order and more than once.
class XlsxWorkbook : public Workbook {
 public:
  explicit XlsxWorkbook(std::unique_ptr<ZipArchive> zip) : zip_(std::move(zip)) {}

  Status load() {
    // The usual place of the workbook part, used unless the root relationships name another.
    std::string workbook = "xl/workbook.xml";
    if (zip_->has("_rels/.rels")) {
      RelsHandler root;
      KAVRIN_CHECK(zip_->parse("_rels/.rels", root));
      for (auto& [id, rel] : root.by_id) {
        // Only the end of the type is compared, so the part of the URI before it may differ.
        if (rel.type.ends_with("/officeDocument")) workbook = resolve_target("", rel.target);
      }
    }
    if (!zip_->has(workbook)) return make_error("Cannot open workbook: not an XLSX file (no workbook part)");
    WorkbookHandler book(zip_->limits());
    KAVRIN_CHECK(zip_->parse(workbook, book));
    is_1904_ = book.is_1904;
    RelsHandler rels;
    // Missing relationships are no error in themselves, but then the first sheet listed fails
    // below for want of a part.
    if (zip_->has(rels_of(workbook))) KAVRIN_CHECK(zip_->parse(rels_of(workbook), rels));
    std::string shared_strings, styles;
    for (auto& [id, rel] : rels.by_id) {
      if (rel.type.ends_with("/sharedStrings")) shared_strings = resolve_target(workbook, rel.target);
      if (rel.type.ends_with("/styles")) styles = resolve_target(workbook, rel.target);
    }
    for (size_t i = 0; i < book.names.names.size(); ++i) {
      auto it = rels.by_id.find(book.relationships[i]);
      if (it == rels.by_id.end()) {
        return make_error(fmt::format("Cannot open workbook: sheet '{}' has no part", book.names.names[i]));
      }
      members_.push_back(resolve_target(workbook, it->second.target));
    }
    names_ = std::move(book.names.names);
    if (!shared_strings.empty() && zip_->has(shared_strings)) {
      SharedStringsHandler strings(zip_->limits());
      KAVRIN_CHECK(zip_->parse(shared_strings, strings));
      strings_ = std::move(strings.strings);
    }
    if (!styles.empty() && zip_->has(styles)) {
      StylesHandler handler;
      KAVRIN_CHECK(zip_->parse(styles, handler));
      // Puts the two tables together: date_styles_[i] belongs to cell style i. A format the file
      // defines wins over the built-in one with the same id.
      for (int id : handler.xf_formats) {
        auto custom = handler.custom_formats.find(id);
        date_styles_.push_back(custom != handler.custom_formats.end() ? date_shape(custom->second)
                                                                      : builtin_date_shape(id));
      }
    }
    return {};
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  Status scan_sheet(std::string_view name, CellSink& sink) override {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] != name) continue;
      // Checked only when the sheet is read, so a missing part does not keep the other sheets from
      // opening.
      if (!zip_->has(members_[i])) {
        return make_error(fmt::format("Cannot read sheet '{}': the workbook has no part {}", name, members_[i]));
      }
      SheetHandler handler(strings_, date_styles_, is_1904_, zip_->limits(), sink);
      return zip_->parse(members_[i], handler);
    }
    return make_error(fmt::format("Worksheet '{}' not found", name));
  }

 private:
  std::unique_ptr<ZipArchive> zip_;
  std::vector<std::string> names_, members_;
  SharedStrings strings_;
  std::vector<std::optional<DateShape>> date_styles_;
  bool is_1904_ = false;
};

// Passes on an error from opening the archive, and hands out a workbook only after load() has
// succeeded.
Result<std::unique_ptr<Workbook>> open_from(Result<std::unique_ptr<ZipArchive>> zip) {
  if (!zip.ok()) return std::move(zip).take_error();
  auto book = std::make_unique<XlsxWorkbook>(std::move(zip).value());
  KAVRIN_CHECK(book->load());
  return std::unique_ptr<Workbook>(std::move(book));
}

}  // namespace

Result<std::unique_ptr<Workbook>> open_xlsx(const std::string& path) { return open_from(ZipArchive::open_file(path)); }
Result<std::unique_ptr<Workbook>> open_xlsx_bytes(std::string bytes, const ReadLimits& limits) {
  return open_from(ZipArchive::open_bytes(std::move(bytes), limits));
}

}  // namespace kavrin::sheet
