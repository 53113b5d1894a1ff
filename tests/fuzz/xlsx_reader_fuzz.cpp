// The XLSX reader on arbitrary zip bytes: cells or an error, never a crash.
#include "sheet_fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto book = kavrin::sheet::open_xlsx_bytes(std::string(reinterpret_cast<const char*>(data), size));
  if (book.ok()) read_every_sheet(**book);
  return 0;
}
