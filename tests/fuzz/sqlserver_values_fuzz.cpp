// SQL Server cells as db-lib hands them over: a value of each type the
// backend converts, of any bytes and length the server may send. A cell or
// an error text, never a crash or undefined behaviour.
#include <sybfront.h>
#include <sybdb.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "db/sqlserver/sqlserver_values.hpp"

using namespace kavrin;

namespace {

// The conversion types the backend meets, the first byte picks one.
constexpr int kTypes[] = {SYBCHAR,   SYBVARCHAR, SYBTEXT,      SYBNTEXT,    SYBNVARCHAR,    SYBINT1,
                          SYBINT2,   SYBINT4,    SYBINT8,      SYBINTN,     SYBREAL,        SYBFLT8,
                          SYBFLTN,   SYBMONEY,   SYBMONEY4,    SYBMONEYN,   SYBBIT,         SYBBITN,
                          SYBDATETIME, SYBDATETIME4, SYBDATETIMN, SYBMSDATE, SYBMSTIME,     SYBMSDATETIME2,
                          SYBMSDATETIMEOFFSET, SYBDECIMAL, SYBNUMERIC, SYBBINARY, SYBVARBINARY, SYBIMAGE,
                          36 /* uniqueidentifier */, 241 /* xml */, 240 /* udt */, 165, 173, 167, 175, 231, 239};

}  // namespace

// As the backend's handler: a conversion error cancels, never ends the process.
int on_error(DBPROCESS*, int, int, int, char*, char*) { return INT_CANCEL; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dbinit();
  dberrhandle(on_error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const int type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  const int length = static_cast<int>(size - 1);
  // db-lib's buffers hold at least a fixed-size type's bytes; the length is what varies.
  std::vector<unsigned char> bytes(std::max<size_t>(size - 1, 64), 0);
  std::memcpy(bytes.data(), data + 1, size - 1);
  auto cell = sqlserver::convert_cell(nullptr, type, bytes.data(), length);
  if (!cell.ok() && cell.error().empty()) __builtin_trap();
  Rows rows;
  (void)sqlserver::append_cell(nullptr, type, bytes.data(), length, rows);
  (void)sqlserver::tds_type_name(type, length);
  (void)sqlserver::server_type_token(type, (data[0] & 0x80) != 0, (data[0] & 0x40) != 0, length);
  if (size >= 17) {
    int64_t days = 0, nanos = 0;
    int32_t offset = 0;
    std::memcpy(&days, data + 1, 4);  // the server's day counts are 32-bit
    std::memcpy(&nanos, data + 5, 8);
    std::memcpy(&offset, data + 13, 2);
    days = static_cast<int32_t>(days);
    nanos = static_cast<int64_t>(static_cast<uint64_t>(nanos) % (uint64_t{86400} * 1000000000));
    (void)sqlserver::format_date_time(days, nanos);
    (void)sqlserver::format_offset(static_cast<int16_t>(offset));
  }
  return 0;
}
