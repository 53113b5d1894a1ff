/*
 * Turns the packed bytes linked into the executable into a table of compressed records and answers
 * page requests from it. embedded_assets parses the bytes on its first call and hands out the same
 * table afterwards. parse checks the layout and keeps only views of the data, so nothing is
 * decompressed until lookup or read asks for it, and then anew on each call. lookup normalizes the
 * request path, tries candidate keys in order through read, and labels the result by the key that
 * succeeded.
 */
#include "platform/assets/asset_table.hpp"

#include <brotli/decode.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/text.hpp"

// Start and end of the packed table, placed by the assembler (.incbin).
extern "C" const uint8_t kavrin_assets_begin[];
extern "C" const uint8_t kavrin_assets_end[];

namespace kavrin::assets {
namespace {

constexpr std::string_view kMagic = "KAVASSET";

// Cursor over the packed bytes. pos_ never passes the end, so the size left is a subtraction that
// cannot wrap, and comparing n with it avoids the overflow that pos_ + n could have. A failed read
// leaves the cursor where it was.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool u32(uint32_t& out) {
    if (bytes_.size() - pos_ < 4) return false;
    // Little-endian whatever the host: bytes 01 02 00 00 give 1 + 2 * 256 = 513.
    out = uint32_t(bytes_[pos_]) | uint32_t(bytes_[pos_ + 1]) << 8 | uint32_t(bytes_[pos_ + 2]) << 16 |
          uint32_t(bytes_[pos_ + 3]) << 24;
    pos_ += 4;
    return true;
  }
  bool take(size_t n, std::span<const uint8_t>& out) {
    if (bytes_.size() - pos_ < n) return false;
    out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

std::optional<std::string> decompress(std::span<const uint8_t> data) {
  std::string out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  size_t available_in = data.size();
  const uint8_t* next_in = data.data();
  // This value only lets the loop start. All input is offered at once, so a request for more input
  // means a truncated stream and ends the loop as a failure.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buffer[65536];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the stream also make the record unusable.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

}  // namespace

// Layout: the magic, a u32 record count, then per record a u32 path size, the path, a u32 data
// size and the data. Any mismatch rejects the whole table; it is never returned partly filled.
Result<AssetTable> AssetTable::parse(std::span<const uint8_t> packed) {
  Reader reader(packed);
  std::span<const uint8_t> magic;
  uint32_t count = 0;
  if (!reader.take(kMagic.size(), magic) || std::memcmp(magic.data(), kMagic.data(), kMagic.size()) != 0 ||
      !reader.u32(count)) {
    return make_error("the embedded front end is not a packed asset table");
  }
  AssetTable table;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t path_size = 0, data_size = 0;
    std::span<const uint8_t> path, data;
    if (!reader.u32(path_size) || !reader.take(path_size, path) || !reader.u32(data_size) ||
        !reader.take(data_size, data)) {
      return make_error(fmt::format("the embedded front end is truncated at record {}", i));
    }
    std::string key(reinterpret_cast<const char*>(path.data()), path.size());
    if (!table.records_.emplace(key, data).second) {
      return make_error(fmt::format("the embedded front end holds {} twice", key));
    }
  }
  if (!reader.at_end()) return make_error("the embedded front end has bytes after its last record");
  return table;
}

std::optional<std::string> AssetTable::read(std::string_view key) const {
  auto it = records_.find(std::string(key));
  if (it == records_.end()) return std::nullopt;
  return decompress(it->second);
}

std::optional<Asset> AssetTable::lookup(std::string_view request_path) const {
  std::string_view raw = request_path;
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode_lossy(raw);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // For "settings" the keys are /settings, /settings.html, /settings/index.html, then /index.html.
  // A record that exists but fails to decompress is passed over like an absent one.
  for (std::string key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    if (auto bytes = read(key)) return Asset{key, std::string(content_type_for(key)), std::move(*bytes)};
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder: /v1.2/readme has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext = text::ascii_lower(path.substr(dot));
  static const std::unordered_map<std::string, std::string_view> types = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ttf", "font/ttf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  };
  auto it = types.find(ext);
  return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

// A % without two hex digits after it stays as it is, so "100%" is unchanged. UTF-8 is read only
// after all escapes are decoded, because %C3%A9 is two bytes of one character.
std::string percent_decode_lossy(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return text::lossy_utf8(bytes);
}

Result<const AssetTable*> embedded_assets() {
  static std::once_flag once;
  // The table is never freed, so the pointer handed out stays valid for the whole run. A failed
  // parse is not retried; later calls answer the stored error.
  static AssetTable* table = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    std::span<const uint8_t> packed(kavrin_assets_begin, static_cast<size_t>(kavrin_assets_end - kavrin_assets_begin));
    auto parsed = AssetTable::parse(packed);
    if (parsed.ok()) {
      table = new AssetTable(std::move(parsed).value());
    } else {
      failure = parsed.error();
    }
  });
  if (table == nullptr) return make_error(failure);
  return static_cast<const AssetTable*>(table);
}

}  // namespace kavrin::assets
