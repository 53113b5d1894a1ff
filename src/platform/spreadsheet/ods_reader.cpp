// ODS (OpenDocument spreadsheet) sheets from content.xml, streamed. Repeated
// rows and columns are expanded only where they hold a value, so the
// customary trailing repeats to the sheet's end cost nothing.

#include <charconv>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/spreadsheet/workbook.hpp"
#include "platform/spreadsheet/zip_xml.hpp"

namespace kavrin::sheet {
namespace {

constexpr const char* kContent = "content.xml";

// Saturates at `most`: a count beyond a sheet's size means the same as one
// just past it, and sums of counts then never wrap.
uint64_t repeat_count(const char* value, uint64_t most) {
  // A missing attribute means one, and so does a value that is zero or does not start with a
  // number.
  if (!value) return 1;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(value, value + std::strlen(value), n);
  if (ec == std::errc::result_out_of_range) return most;
  if (ec != std::errc() || n == 0) return 1;
  return std::min(n, most);
}

// The first pass over content.xml, which collects the names of the outermost tables. depth_
// follows the opening and closing of table elements, so a table inside a cell adds no name.
class NamesHandler : public XmlHandler {
 public:
  explicit NamesHandler(const ReadLimits& limits) : limits_(limits) {}
  SheetNameList names;
  void start(std::string_view name, const char** a) override {
    if (name == "table" && depth_++ == 0) {
      const char* n = xml_attribute(a, "name");
      failure = names.add(n ? n : "", limits_);
    } else if (name == "table") {
      // a table nested in a cell (a subtable) is not a sheet
    }
  }
  void end(std::string_view name) override {
    if (name == "table") --depth_;
  }
  void text(std::string_view) override {}

 private:
  const ReadLimits& limits_;
  int depth_ = 0;
};

// Turns the XML of one sheet into cells for the sink. start() opens rows and cells, text() gathers
// the shown text, end_cell() settles the value and stores it as a run, and end_row() expands runs
// and rows. Cells reach the sink only once their row has ended and its repeats have been charged
// against the bounds.
class SheetHandler : public XmlHandler {
 public:
  SheetHandler(std::string_view sheet, const ReadLimits& limits, CellSink& sink)
      : sheet_(sheet), limits_(limits), sink_(sink) {}
  bool found = false;

  void start(std::string_view name, const char** a) override {
    if (name == "table") {
      ++table_depth_;
      if (table_depth_ == 1) {
        const char* n = xml_attribute(a, "name");
        // Only the first table of this name is read, since found stays set after it ends.
        in_sheet_ = !found && n && sheet_ == n;
        if (in_sheet_) found = true;
      }
      return;
    }
    // Rows and cells of a table nested inside a cell would otherwise overwrite the state of the
    // outer row.
    if (!in_sheet_ || table_depth_ != 1) return;
    if (name == "table-row") {
      row_repeat_ = repeat_count(xml_attribute(a, "number-rows-repeated"), kMaxRows + 1);
      column_ = 0;
      row_cells_.clear();
      row_text_ = 0;
    } else if (name == "table-cell" || name == "covered-table-cell") {
      start_cell(a);
    } else if (in_cell_) {
      if (name == "annotation") {
        ++annotation_;
      } else if (annotation_ > 0) {
        // a comment's paragraphs, spaces and breaks are not the cell's text
      } else if (name == "p") {
        // The break goes between paragraphs: the first adds none and each later one adds it before
        // its own text, so no break trails.
        if (paragraphs_++ > 0) add_text("\n");
        in_paragraph_ = true;
      } else if (name == "s" && in_paragraph_) {
        // Counted before it is made: a run past the cell's bound is refused.
        add_spaces(repeat_count(xml_attribute(a, "c"), limits_.cell_text_bytes + 1));
      } else if (name == "tab" && in_paragraph_) {
        add_text("\t");
      } else if (name == "line-break" && in_paragraph_) {
        add_text("\n");
      }
    }
  }

  void end(std::string_view name) override {
    if (name == "table") {
      if (table_depth_ == 1 && in_sheet_) {
        in_sheet_ = false;
        stop = true;  // the sheet is done
      }
      --table_depth_;
      return;
    }
    if (!in_sheet_ || table_depth_ != 1) return;
    if (name == "table-cell" || name == "covered-table-cell") {
      end_cell();
    } else if (name == "table-row") {
      end_row();
    } else if (name == "p" && annotation_ == 0) {
      // The guard on annotation_ keeps the end of a comment's paragraph from closing a paragraph
      // of the cell around it.
      in_paragraph_ = false;
    } else if (name == "annotation") {
      --annotation_;
    }
  }

  void text(std::string_view data) override {
    // The table depth needs no test here: start() returns before a nested table's paragraph could
    // set in_paragraph_.
    if (in_cell_ && in_paragraph_ && annotation_ == 0) add_text(data);
  }

 private:
  void add_text(std::string_view data) {
    if (!append_within(text_, data, limits_.cell_text_bytes)) refuse_long_text();
  }

  void add_spaces(uint64_t count) {
    // The inner minimum keeps the unsigned subtraction from wrapping. With a bound of 10 bytes and
    // 8 held, 2 spaces fit and 3 are refused.
    if (count > limits_.cell_text_bytes - std::min(limits_.cell_text_bytes, text_.size())) return refuse_long_text();
    text_.append(count, ' ');
  }

  void refuse_long_text() { failure = limit_text("one cell's text", limits_.cell_text_bytes, "bytes"); }

  void start_cell(const char** a) {
    in_cell_ = true;
    cell_repeat_ = repeat_count(xml_attribute(a, "number-columns-repeated"), kMaxColumns + 1);
    text_.clear();
    paragraphs_ = 0;
    annotation_ = 0;
    value_.reset();
    const char* calc_type = xml_attribute(a, "value-type");  // office: and calcext: share the local name
    std::string type;
    std::string ext_type;
    // The lookup by local name cannot tell the two value types apart, so the full names are
    // compared here. Its result serves only as a fallback when no office:value-type is present.
    for (size_t i = 0; a[i]; i += 2) {
      std::string_view key(a[i]);
      if (key == "office:value-type") type = a[i + 1];
      if (key == "calcext:value-type") ext_type = a[i + 1];
    }
    if (type.empty() && calc_type) type = calc_type;
    // An error mark wins over the office type, and end_cell() then takes the error code from the
    // shown text.
    kind_ = ext_type == "error" ? "error" : type;
    if (type == "float" || type == "percentage" || type == "currency") {
      const char* v = xml_attribute(a, "value");
      double number = 0;
      if (v) {
        auto [end, ec] = std::from_chars(v, v + std::strlen(v), number);
        if (ec != std::errc()) v = nullptr;
      }
      if (v) value_ = Cell(number);
      else kind_ = "string";
    } else if (type == "date") {
      const char* v = xml_attribute(a, "date-value");
      // The ISO text is passed on as written, not converted to a serial. Without a date-value the
      // cell falls back to its shown text in end_cell().
      if (v) value_ = Cell(IsoText{v});
    } else if (type == "time") {
      const char* v = xml_attribute(a, "time-value");
      if (v) value_ = Cell(IsoText{v});
    } else if (type == "boolean") {
      const char* v = xml_attribute(a, "boolean-value");
      if (v) value_ = Cell(std::string_view(v) == "true" || std::string_view(v) == "1");
    } else if (type == "string") {
      const char* v = xml_attribute(a, "string-value");
      string_value_.reset();
      if (v && std::strlen(v) > limits_.cell_text_bytes) {
        refuse_long_text();
      } else if (v && *v) {
        string_value_ = v;
      }
    }
  }

  void end_cell() {
    in_cell_ = false;
    std::optional<Cell> cell;
    // The error test must come first, because a cell marked as an error can also have value_ set
    // from its office type.
    if (kind_ == "error") {
      cell = Cell(ErrorCode{error_code_text(text_)});
    } else if (value_) {
      cell = std::move(value_);
    } else if (kind_ == "string") {
      cell = Cell(string_value_ ? *string_value_ : text_);
    } else if (!text_.empty()) {
      cell = Cell(text_);  // text without a value type
    }
    if (cell) {
      // Tested only for a cell with a value, so an empty repeat may run past the edge. At column
      // 16380 a valued repeat of 5 would end at 16385 and is refused. Passing this test also keeps
      // the products below small.
      if (column_ + cell_repeat_ > kMaxColumns) {
        failure = "Cannot read the sheet: it has more than 16384 columns";
        return;
      }
      const size_t text = cell_text_size(*cell);
      row_text_ += text * cell_repeat_;
      if (row_text_ > limits_.row_text_bytes) {
        failure = limit_text("the text of one row", limits_.row_text_bytes, "bytes");
        return;
      }
      // The first copy is not a repeat. For "abc" repeated 4 times, row_text_ grows by 12, while 3
      // cells and 9 bytes are charged.
      if (!charge_repeats(cell_repeat_ - 1, (cell_repeat_ - 1) * text)) return;
      row_cells_.push_back(Run{static_cast<uint32_t>(column_), static_cast<uint32_t>(cell_repeat_), std::move(*cell)});
    }
    // An empty cell only moves the column on. The cap stays one past the limit, so any valued cell
    // after it is still refused.
    column_ = std::min<uint64_t>(column_ + cell_repeat_, kMaxColumns + 1);
  }

  // Counts the cells that repeats stand for; false past the bound.
  bool charge_repeats(uint64_t cells, uint64_t text_bytes) {
    // These totals run over the whole sheet and are not reset by row, so many modest repeats add
    // up to the bound as one large repeat would.
    repeated_cells_ += cells;
    repeated_text_ += text_bytes;
    if (repeated_cells_ > limits_.repeated_cells) {
      failure = limit_text("the count of cells that repeated rows and cells stand for", limits_.repeated_cells);
    } else if (repeated_text_ > limits_.repeated_text_bytes) {
      failure = limit_text("the text that repeated rows and cells stand for", limits_.repeated_text_bytes, "bytes");
    }
    return !failure;
  }

  void end_row() {
    // A row without a valued cell skips the limit and the expansion and only moves row_ on, which
    // is how a long run of empty rows at the end passes.
    if (!row_cells_.empty()) {
      if (row_ + row_repeat_ > kMaxRows) {
        failure = "Cannot read the sheet: it has more than 1048576 rows";
        return;
      }
      uint64_t cells = 0;
      for (const auto& run : row_cells_) cells += run.count;
      // Charged before the loop, so a row whose repeats pass the bound sends nothing to the sink.
      // A row of 4 cells and 12 bytes repeated 5 times charges 16 more cells and 48 more bytes.
      if (!charge_repeats((row_repeat_ - 1) * cells, (row_repeat_ - 1) * row_text_)) return;
      for (uint64_t r = 0; r < row_repeat_; ++r) {
        for (const auto& run : row_cells_) {
          for (uint32_t i = 0; i < run.count; ++i) {
            // The sink ends the reading by returning false; this is a stop, not a failure, so no
            // message is set.
            if (!sink_.cell(static_cast<uint32_t>(row_ + r), run.column + i, run.cell)) {
              stop = true;
              return;
            }
          }
        }
      }
    }
    row_ = std::min<uint64_t>(row_ + row_repeat_, kMaxRows + 1);
  }

  // Cells of one value side by side (a repeated cell).
  struct Run {
    // `column` is the first of `count` neighbouring columns, and the value is stored once however
    // wide the run is.
    uint32_t column, count;
    Cell cell;
  };

  std::string_view sheet_;
  const ReadLimits& limits_;
  CellSink& sink_;
  int table_depth_ = 0;
  bool in_sheet_ = false;
  // row_ and column_ count from zero and name the place of the row or cell being read; the repeats
  // say how far to move on when it ends.
  uint64_t row_ = 0, row_repeat_ = 1, column_ = 0, cell_repeat_ = 1;
  std::vector<Run> row_cells_;
  uint64_t row_text_ = 0, repeated_cells_ = 0, repeated_text_ = 0;
  bool in_cell_ = false, in_paragraph_ = false;
  int paragraphs_ = 0, annotation_ = 0;
  std::string kind_, text_;
  std::optional<Cell> value_;
  std::optional<std::string> string_value_;
};

// Holds the archive and the sheet names, but no cells.
class OdsWorkbook : public Workbook {
 public:
  explicit OdsWorkbook(std::unique_ptr<ZipArchive> zip) : zip_(std::move(zip)) {}

  // Must succeed before the other methods are of use, as it fills names_; open_from() calls it
  // before handing the book out.
  Status load() {
    if (!zip_->has(kContent)) return make_error("Cannot open workbook: not an ODS file (no content.xml)");
    NamesHandler names(zip_->limits());
    KAVRIN_CHECK(zip_->parse(kContent, names));
    names_ = std::move(names.names.names);
    return {};
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  Status scan_sheet(std::string_view name, CellSink& sink) override {
    // Looked up in the list first, so an unknown name is told as an error without parsing the
    // content.
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
      return make_error(fmt::format("Worksheet '{}' not found", name));
    }
    // A fresh handler reads content.xml again for each scan, so no row or repeat count carries
    // over from an earlier one.
    SheetHandler handler(name, zip_->limits(), sink);
    return zip_->parse(kContent, handler);
  }

 private:
  std::unique_ptr<ZipArchive> zip_;
  std::vector<std::string> names_;
};

// Takes the archive as a result, so both ways of opening share one path and a failure to open the
// archive is passed on unchanged.
Result<std::unique_ptr<Workbook>> open_from(Result<std::unique_ptr<ZipArchive>> zip) {
  if (!zip.ok()) return std::move(zip).take_error();
  auto book = std::make_unique<OdsWorkbook>(std::move(zip).value());
  KAVRIN_CHECK(book->load());
  return std::unique_ptr<Workbook>(std::move(book));
}

}  // namespace

Result<std::unique_ptr<Workbook>> open_ods(const std::string& path) { return open_from(ZipArchive::open_file(path)); }
Result<std::unique_ptr<Workbook>> open_ods_bytes(std::string bytes, const ReadLimits& limits) {
  return open_from(ZipArchive::open_bytes(std::move(bytes), limits));
}

}  // namespace kavrin::sheet
