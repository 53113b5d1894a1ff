/*
 * Assembles an old-style Excel file from the inside out. Little-endian helpers make records,
 * xls_workbook_stream joins records into a workbook stream, and compound_file_bytes wraps a stream
 * in sectors with the tables that locate it. Positions that are known only later are first written
 * as zeros and then patched in place.
 */
#include "support/xls_writer.hpp"

#include <cstring>

namespace kavrin::testing {
namespace {

constexpr size_t kSector = 512;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFatSector = 0xFFFFFFFD;
constexpr uint32_t kFree = 0xFFFFFFFF;

// Replaces as many bytes as it writes, so later offsets in `out` stay valid.
void put16(std::string& out, size_t at, uint16_t v) { out.replace(at, 2, le16(v)); }
void put32(std::string& out, size_t at, uint32_t v) { out.replace(at, 4, le32(v)); }

// Names are stored as two bytes per character, and the length field counts the terminator too:
// "Workbook" gives 2 * 8 + 2 = 18. The name field ends at 0x40, so a name can have 31 characters
// at most.
std::string directory_entry(std::string_view name, uint8_t type, uint32_t child, uint32_t start, uint64_t size) {
  std::string e(128, '\0');
  for (size_t i = 0; i < name.size(); ++i) put16(e, 2 * i, static_cast<unsigned char>(name[i]));
  put16(e, 0x40, name.empty() ? 0 : static_cast<uint16_t>(2 * name.size() + 2));
  e[0x42] = static_cast<char>(type);
  e[0x43] = 1;  // black
  put32(e, 0x44, kFree);
  put32(e, 0x48, kFree);
  put32(e, 0x4C, child);
  put32(e, 0x74, start);
  put32(e, 0x78, static_cast<uint32_t>(size));
  return e;
}

// Rounds up to a whole unit: 513 bytes with unit 512 become 1024, while 512 stay 512 and an empty
// string stays empty.
std::string pad(std::string bytes, size_t unit) {
  bytes.resize((bytes.size() + unit - 1) / unit * unit, '\0');
  return bytes;
}

// A chain of `count` units from `first` in a next-unit table.
void chain(std::vector<uint32_t>& table, uint32_t first, size_t count) {
  // With first 3 and count 3, entry 3 holds 4, entry 4 holds 5 and entry 5 ends the chain. A count
  // of 0 writes nothing.
  for (size_t i = 0; i < count; ++i) table[first + i] = i + 1 == count ? kEndOfChain : first + i + 1;
}

// The length takes one byte, so names must stay below 256 characters. The zero flag byte means one
// byte per character.
std::string unicode_name(std::string_view name) {
  return std::string(1, static_cast<char>(name.size())) + std::string(1, '\0') + std::string(name);
}

}  // namespace

std::string le16(uint16_t value) {
  return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}

std::string le32(uint32_t value) { return le16(value & 0xFFFF) + le16(value >> 16); }

std::string le_double(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return le32(static_cast<uint32_t>(bits)) + le32(static_cast<uint32_t>(bits >> 32));
}

// The length field has 16 bits, so a body must not exceed 65535 bytes.
std::string biff_record(uint16_t type, std::string_view body) {
  return le16(type) + le16(static_cast<uint16_t>(body.size())) + std::string(body);
}

std::string biff_cell(uint16_t row, uint16_t column, uint16_t xf) { return le16(row) + le16(column) + le16(xf); }

std::string xls_workbook_stream(const std::vector<XlsSheet>& sheets, bool is_1904) {
  auto bof = [](uint16_t kind) { return biff_record(0x0809, le16(0x0600) + le16(kind) + std::string(12, '\0')); };
  const std::string eof = biff_record(0x000A, "");
  std::string globals = bof(0x0005) + biff_record(0x0042, le16(1200)) + biff_record(0x0022, le16(is_1904 ? 1 : 0));
  globals += biff_record(0x0031, le16(200) + std::string(12, '\0') + unicode_name("Arial"));  // FONT
  globals += biff_record(0x041E, le16(164) + le16(12) + std::string(1, '\0') + "hh:mm:ss.000");
  // The position in this list is the number that cells use as their format, so the order must
  // match the kXf constants. Format 164 is the custom one defined just above.
  for (uint16_t format : {0, 14, 22, 164}) {
    globals += biff_record(0x00E0, le16(0) + le16(format) + std::string(16, '\0'));
  }
  std::vector<size_t> offsets;
  for (const auto& sheet : sheets) {
    // Adding 4 skips the record's type and length, which lands on the zero offset to be patched
    // below.
    offsets.push_back(globals.size() + 4);
    globals += biff_record(0x0085, le32(0) + le16(0) + unicode_name(sheet.name));
  }
  globals += eof;
  std::string stream = globals;
  for (size_t i = 0; i < sheets.size(); ++i) {
    // The stream's size at this moment is where the sheet's BOF record is about to start.
    put32(stream, offsets[i], static_cast<uint32_t>(stream.size()));
    const auto& sheet = sheets[i];
    stream += bof(0x0010);
    stream += biff_record(0x0200, le32(0) + le32(sheet.rows) + le16(0) + le16(sheet.columns) + le16(0));
    stream += sheet.records + eof;
  }
  return stream;
}

// Returns an empty string when the file would need more than the 128 sectors one FAT sector can
// describe. A large stream can thus fill 126 sectors, or 64512 bytes.
std::string compound_file_bytes(const std::string& stream, std::string_view name) {
  // This limit must agree with the cutoff written at 0x38 of the header, since readers use that
  // one to choose between the FAT and the mini FAT.
  const bool small = stream.size() < 4096;
  const std::string body = small ? pad(pad(stream, 64), kSector) : pad(stream, kSector);
  const size_t body_sectors = body.size() / kSector;
  const uint32_t fat = 0, directory = 1, mini_fat = 2, first_body = small ? 3 : 2;
  const size_t sectors = first_body + body_sectors;
  if (sectors > kSector / 4) return {};  // one FAT sector serves these tests

  std::vector<uint32_t> fat_table(kSector / 4, kFree);
  fat_table[fat] = kFatSector;
  fat_table[directory] = kEndOfChain;
  if (small) fat_table[mini_fat] = kEndOfChain;
  chain(fat_table, first_body, body_sectors);
  std::string fat_bytes;
  for (uint32_t v : fat_table) fat_bytes += le32(v);

  // For a small stream the root entry locates the mini stream, and the named entry's start counts
  // 64-byte units within it.
  std::string dir = directory_entry("Root Entry", 5, 1, small ? first_body : kEndOfChain,
                                    small ? pad(stream, 64).size() : 0);
  dir += directory_entry(name, 2, kFree, small ? 0 : first_body, stream.size());
  // Two unused entries bring the directory to 4 * 128 = 512 bytes, one whole sector.
  dir += directory_entry("", 0, kFree, kFree, 0) + directory_entry("", 0, kFree, kFree, 0);

  std::string header(kSector, '\0');
  header.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  put16(header, 0x18, 0x3E);
  put16(header, 0x1A, 3);
  put16(header, 0x1C, 0xFFFE);
  // Sector sizes are stored as powers of two: 9 for 512 bytes and 6 for 64.
  put16(header, 0x1E, 9);
  put16(header, 0x20, 6);
  put32(header, 0x2C, 1);
  put32(header, 0x30, directory);
  put32(header, 0x38, 4096);
  put32(header, 0x3C, small ? mini_fat : kEndOfChain);
  put32(header, 0x40, small ? 1 : 0);
  put32(header, 0x44, kEndOfChain);
  // The 109 slots run from 0x4C exactly to the end of the 512-byte header.
  for (size_t i = 0; i < 109; ++i) put32(header, 0x4C + 4 * i, i == 0 ? fat : kFree);

  // Sector 0 follows the header, so the order of appending must match the sector numbers chosen
  // above.
  std::string file = header + fat_bytes + dir;
  if (small) {
    std::vector<uint32_t> minis(kSector / 4, kFree);
    chain(minis, 0, pad(stream, 64).size() / 64);
    std::string mini_bytes;
    for (uint32_t v : minis) mini_bytes += le32(v);
    file += mini_bytes;
  }
  return file + body;
}

}  // namespace kavrin::testing
