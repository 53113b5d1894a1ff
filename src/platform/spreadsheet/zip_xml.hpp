#pragma once
// The zip container of XLSX and ODS files and a streaming XML parse of one
// of its members (expat underneath): no member is ever held as a tree.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/spreadsheet/read_limits.hpp"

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

  static Result<std::unique_ptr<ZipArchive>> open_file(const std::string& path, const ReadLimits& limits = {});
  static Result<std::unique_ptr<ZipArchive>> open_bytes(std::string bytes, const ReadLimits& limits = {});

  const ReadLimits& limits() const { return limits_; }

  bool has(const std::string& member) const;
  Result<std::string> read_whole(const std::string& member, size_t limit);
  // Streams the member through expat; fails with the parser's text and line,
  // or when the member inflates past its bound or one token passes its own.
  Status parse(const std::string& member, XmlHandler& handler);

 private:
  ZipArchive() = default;
  // The bytes `member` may inflate to.
  uint64_t inflated_limit(const std::string& member) const;

  zip* archive_ = nullptr;
  ReadLimits limits_;
  std::string bytes_;  // the memory a buffer-backed archive reads
};

}  // namespace kavrin::sheet
