// kavrin-xls-reader: reads one XLS workbook for the app, which starts it
// under limits (platform/process/limited_child) and reads its records.
//   kavrin-xls-reader FILE [SHEET_INDEX]

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/spreadsheet/xls_records.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: kavrin-xls-reader FILE [SHEET_INDEX]\n");
    return 2;
  }
  std::optional<size_t> sheet;
  if (argc == 3) {
    std::string_view text = argv[2];
    size_t index = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
    if (ec != std::errc() || end != text.data() + text.size()) {
      std::fprintf(stderr, "invalid sheet index: %s\n", argv[2]);
      return 2;
    }
    sheet = index;
  }
  bool written = true;
  kavrin::sheet::write_xls_records(argv[1], sheet, [&](std::string_view bytes) {
    while (written && !bytes.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        written = false;
        break;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  });
  // Straight out: what freexl leaks on a refused file is the system's to free.
  ::_exit(written ? 0 : 1);
}
