#pragma once
// Little-endian numbers at a place in the bytes of an XLS file; the caller
// has checked that they lie inside.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kavrin::sheet::xls {

inline uint16_t le16(std::string_view bytes, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t le32(std::string_view bytes, size_t at) {
  return static_cast<uint32_t>(le16(bytes, at)) | (static_cast<uint32_t>(le16(bytes, at + 2)) << 16);
}

inline uint64_t le64(std::string_view bytes, size_t at) {
  return static_cast<uint64_t>(le32(bytes, at)) | (static_cast<uint64_t>(le32(bytes, at + 4)) << 32);
}

inline double le_double(std::string_view bytes, size_t at) {
  const uint64_t bits = le64(bytes, at);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace kavrin::sheet::xls
