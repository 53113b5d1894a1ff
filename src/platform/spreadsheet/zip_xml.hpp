#pragma once
// The zip container of XLSX and ODS files and a streaming XML parse of one
// of its members (expat underneath): no member is ever held as a tree.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

struct zip;

namespace kavrin::sheet {

// Element names arrive without their namespace prefix ("c", not "x:c").
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start(std::string_view name, const char** attributes) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view data) = 0;
  // Set by a handler to stop the parse early, or to fail it with a text.
  bool stop = false;
  std::optional<std::string> failure;
};

// The value of attribute `name` (matched without its prefix), or null.
const char* xml_attribute(const char** attributes, std::string_view name);

class ZipArchive {
 public:
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  static Result<std::unique_ptr<ZipArchive>> open_file(const std::string& path);
  static Result<std::unique_ptr<ZipArchive>> open_bytes(std::string bytes);

  bool has(const std::string& member) const;
  Result<std::string> read_whole(const std::string& member, size_t limit);
  // Streams the member through expat; fails with the parser's text and line.
  Status parse(const std::string& member, XmlHandler& handler);

 private:
  ZipArchive() = default;
  zip* archive_ = nullptr;
  std::string bytes_;  // the memory a buffer-backed archive reads
};

}  // namespace kavrin::sheet
