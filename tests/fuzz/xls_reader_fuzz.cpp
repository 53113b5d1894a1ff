// The XLS reader (libfreexl) on arbitrary bytes, through a file as freexl
// reads only paths: cells or an error, never a crash.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sheet_fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/kavrin_xls_fuzz_" + std::to_string(getpid()) + ".xls";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto book = kavrin::sheet::open_xls(path);
  if (book.ok()) read_every_sheet(**book);
  return 0;
}
