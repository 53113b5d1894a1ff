#pragma once
// The built front end, embedded at build time: every file of the front end's
// dist folder, Brotli-compressed, keyed by "/" + its relative path. Requests
// of the pages' own origin are answered from it; a path that names no file
// gets the entry page, so the router can read its own address.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.hpp"

namespace kavrin::assets {

struct Asset {
  std::string path;  // the record served, e.g. "/index.html"
  std::string content_type;
  std::string bytes;  // decompressed
};

class AssetTable {
 public:
  // Reads a packed table (see cmake/pack_assets.mjs). The bytes must outlive
  // the table; the embedded table's live in the executable.
  static Result<AssetTable> parse(std::span<const uint8_t> packed);

  // Answers a request path (no query or fragment); nullopt only when even
  // the entry page is missing or broken.
  std::optional<Asset> lookup(std::string_view request_path) const;

  // The exact record, decompressed; nullopt when absent or not decodable.
  std::optional<std::string> read(std::string_view key) const;

  size_t size() const { return records_.size(); }
  bool contains(std::string_view key) const { return records_.count(std::string(key)) != 0; }

 private:
  std::unordered_map<std::string, std::span<const uint8_t>> records_;
};

// The content type served for a path's extension.
std::string_view content_type_for(std::string_view path);

// Decodes %XX escapes; the bytes are then read as UTF-8, invalid sequences
// becoming U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The table compiled into this executable, parsed once.
Result<const AssetTable*> embedded_assets();

}  // namespace kavrin::assets
