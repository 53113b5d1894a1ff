// The XLS reader child's code (libfreexl and the record writer) on arbitrary
// bytes, and the app's reading of what it writes: records or an error, never
// a crash. freexl reads only paths, so the bytes go to a memory file that
// leaves nothing behind in the temp folder.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "platform/spreadsheet/xls_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("kavrin_xls_fuzz", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  std::string records;
  auto out = [&](std::string_view bytes) { records.append(bytes); };
  // The names and the first sheet's cells, as the app asks for them.
  kavrin::sheet::write_xls_records(path, size_t{0}, out);
  size_t cells = 0;
  auto count = [&](uint32_t, uint32_t, kavrin::sheet::Cell) { return ++cells < 100000; };
  kavrin::sheet::XlsRecordReader reader({nullptr, count});
  (void)reader.feed(records);
  // The same bytes as a hostile child's output.
  kavrin::sheet::XlsRecordReader raw({nullptr, count});
  (void)raw.feed(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
