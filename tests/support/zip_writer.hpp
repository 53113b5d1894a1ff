#pragma once
// Zip files built in memory (libzip), for workbooks made by a test or a
// fuzz target instead of committed as files.

#include <string>
#include <utility>
#include <vector>

namespace kavrin::testing {

using ZipMembers = std::vector<std::pair<std::string, std::string>>;

// The members stored as given (no compression) or deflated.
std::string zip_bytes(const ZipMembers& members, bool deflate = false);

// A minimal XLSX: one sheet "Sheet1" of `sheet_xml`, and `shared_strings_xml`
// as its shared strings when not empty.
std::string xlsx_bytes(const std::string& sheet_xml, const std::string& shared_strings_xml = "",
                       bool deflate = false);

// The parts of an XLSX that a test or a fuzz target writes itself; an empty
// one is left out (`workbook`: the one sheet Sheet1 of `sheet`).
struct XlsxParts {
  std::string sheet, shared_strings, workbook, styles;
  bool deflate = false;
};
std::string xlsx_bytes(const XlsxParts& parts);

// A minimal ODS of `content_xml`.
std::string ods_bytes(const std::string& content_xml, bool deflate = false);

}  // namespace kavrin::testing
