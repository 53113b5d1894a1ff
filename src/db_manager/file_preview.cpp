/*
 * Reads the head of a file as text, taking the first row as the column names whether or not it is
 * a header. CSV goes through a streaming reader, while workbooks are measured and then read as a
 * rectangle, and both paths fill the same preview.
 */
#include "db_manager/file_preview.hpp"

#include "platform/spreadsheet/csv_reader.hpp"
#include "platform/spreadsheet/sheet_rectangle.hpp"

namespace kavrin {

Result<FilePreview> file_preview(const std::string& path, const std::optional<std::string>& sheet_name,
                                 const std::optional<std::string>& delimiter) {
  const std::string extension = sheet::file_extension(path);
  FilePreview preview;
  if (extension == "csv") {
    KAVRIN_TRY(separator, sheet::csv_delimiter(delimiter));
    KAVRIN_TRY(reader, sheet::CsvReader::open(path, separator));
    std::vector<std::string> fields;
    KAVRIN_TRY(first, reader->next(fields));
    // A CSV without a single row is no error: the preview comes back empty.
    if (!first) return preview;
    preview.columns = std::move(fields);
    while (preview.rows.size() < kPreviewRows) {
      KAVRIN_TRY(more, reader->next(fields));
      if (!more) break;
      preview.rows.push_back(std::move(fields));
    }
    return preview;
  }
  if (extension != "xlsx" && extension != "xls" && extension != "ods") {
    return make_error("Unsupported file format");
  }
  KAVRIN_TRY(book, sheet::open_workbook(path));
  // Set before any cell is read, so a sheet without cells still returns the names to choose from.
  preview.sheets = book->sheet_names();
  std::string sheet;
  if (sheet_name) {
    // A requested name is not checked against the list here; it goes to the measuring as given.
    sheet = *sheet_name;
  } else if (!book->sheet_names().empty()) {
    sheet = book->sheet_names().front();
  } else {
    return make_error("Workbook is empty");
  }
  // Only the rows shown are read: a sheet's later rows cost the preview nothing.
  KAVRIN_TRY(area, sheet::measure_sheet(*book, sheet, kPreviewRows + 1));
  if (!area) return preview;
  KAVRIN_CHECK(sheet::read_rectangle(
      *book, sheet, *area,
      [&](uint64_t index, std::span<const sheet::Cell> cells) {
        std::vector<std::string> texts;
        for (const auto& c : cells) texts.push_back(sheet::cell_text(c));
        // The limit of kPreviewRows + 1 leaves room for this row: of 11 read, index 0 gives the
        // columns and 1 to 10 the rows.
        if (index == 0) preview.columns = std::move(texts);
        else preview.rows.push_back(std::move(texts));
        return true;
      },
      kPreviewRows + 1));
  return preview;
}

}  // namespace kavrin
