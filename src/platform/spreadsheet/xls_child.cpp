// XLS workbooks are read by a child process of ours (kavrin-xls-reader, see
// src/main_xls_reader.cpp): libfreexl has memory errors on crafted files,
// so it never runs inside the app. Each call starts a child: one to list
// the sheets, one per sheet scan, its cells streamed back as they come.

#include <unistd.h>

#include <fmt/format.h>

#include "platform/fs/file_io.hpp"
#include "platform/process/limited_child.hpp"
#include "platform/spreadsheet/workbook.hpp"
#include "platform/spreadsheet/xls_records.hpp"

namespace kavrin::sheet {
namespace {

constexpr std::string_view kReaderProgram = "kavrin-xls-reader";
constexpr std::string_view kNotRead = "The file could not be read as an XLS workbook: ";

struct ChildRun {
  std::vector<std::string> names;
};

// Runs the reader on `path` (and a sheet), handing cells to `cell`.
Status run_reader(const std::string& path, std::optional<size_t> sheet, ChildRun& run,
                  const std::function<bool(uint32_t, uint32_t, Cell)>& cell) {
  XlsRecordReader reader({[&](std::string name) { run.names.push_back(std::move(name)); }, cell});
  std::vector<std::string> arguments{path};
  if (sheet) arguments.push_back(std::to_string(*sheet));
  const process::ChildLimits limits;
  auto end = process::run_limited_child(process::sibling_program(kReaderProgram), arguments, limits,
                                        [&](std::string_view bytes) { return reader.feed(bytes); });
  if (!end.ok()) return make_error(fmt::format("{}{}", kNotRead, end.error()));
  if (reader.stopped()) return {};
  if (reader.garbage()) return make_error(fmt::format("{}its reader sent {}", kNotRead, *reader.garbage()));
  if (reader.child_error()) return make_error(*reader.child_error());
  // Done but with a crash at its exit still counts: every record arrived.
  if (reader.ended()) return {};
  return make_error(fmt::format("{}{}", kNotRead, end->describe(limits)));
}

class XlsChildWorkbook final : public Workbook {
 public:
  explicit XlsChildWorkbook(std::string path) : path_(std::move(path)) {}

  Status open() {
    ChildRun run;
    KAVRIN_CHECK(run_reader(path_, std::nullopt, run, nullptr));
    names_ = std::move(run.names);
    return {};
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  Status scan_sheet(std::string_view name, CellSink& sink) override {
    KAVRIN_TRY(index, sheet_index(names_, name));
    ChildRun run;
    KAVRIN_CHECK(run_reader(path_, index, run, [&](uint32_t row, uint32_t column, Cell value) {
      return sink.cell(row, column, std::move(value));
    }));
    // The file changed between two calls: its cells are not this sheet's.
    if (run.names != names_) {
      return make_error(fmt::format("{}the file changed while it was read", kNotRead));
    }
    return {};
  }

 private:
  std::string path_;
  std::vector<std::string> names_;
};

}  // namespace

Result<std::unique_ptr<Workbook>> open_xls(const std::string& path) {
  // The child would open a FIFO or a device as well, and wait out its time limit on it.
  auto fd = files::open_regular_file(path);
  if (!fd.ok()) return make_error(fmt::format("Cannot open workbook: {}", fd.error()));
  ::close(*fd);
  auto book = std::make_unique<XlsChildWorkbook>(path);
  KAVRIN_CHECK(book->open());
  return std::unique_ptr<Workbook>(std::move(book));
}

}  // namespace kavrin::sheet
