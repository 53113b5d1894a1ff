// The XLS records the reader child reads itself (formula results, boolean
// and error cells, the numbers of date cells) and the compound file around
// them, on arbitrary bytes: cells or a clear error, never a crash, a hang or
// an allocation beyond the input's size. The bytes serve three times: as
// one sheet's records after the globals of a small workbook, as a whole
// workbook stream, and as a compound file (in a memory file, as the child
// reads paths).
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "platform/spreadsheet/xls_biff.hpp"
#include "platform/spreadsheet/xls_compound_file.hpp"
#include "support/xls_writer.hpp"

namespace {

void read_every_sheet(std::string_view stream) {
  auto globals = kavrin::sheet::read_xls_globals(stream);
  if (!globals.ok()) return;
  for (const auto& sheet : globals->sheets) {
    auto cells = kavrin::sheet::read_xls_sheet_cells(stream, *globals, sheet.offset);
    if (!cells.ok()) continue;
    // A text holds at most the 32767 characters of a cell, 3 bytes each in UTF-8.
    for (const auto& cell : cells->cells) {
      if (kavrin::sheet::cell_text(cells->cell(cell)).size() > 32767 * 3) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  read_every_sheet(kavrin::testing::xls_workbook_stream({{"S", bytes, 10, 10}}));
  read_every_sheet(bytes);
  static const int fd = memfd_create("kavrin_xls_biff_fuzz", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  auto stream = kavrin::sheet::read_compound_stream(path, "Workbook");
  if (stream.ok() && *stream) read_every_sheet(**stream);
  return 0;
}
