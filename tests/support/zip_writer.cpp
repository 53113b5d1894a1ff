/*
 * Packs named strings into a zip archive held in memory and returns its bytes. The XLSX and ODS
 * builders only put together a list of members and pass it to zip_bytes, which does all the libzip
 * work. The archive is written to a growing buffer source that is read back after the archive is
 * closed.
 */
#include "support/zip_writer.hpp"

#include <stdexcept>

#include <zip.h>

namespace kavrin::testing {

// Members are added in list order. A failure to create, open, add or close throws
// std::runtime_error.
std::string zip_bytes(const ZipMembers& members, bool deflate) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) throw std::runtime_error("zip buffer");
  // The archive takes over one reference to the buffer and drops it on closing. This extra
  // reference keeps the buffer readable afterwards, and zip_source_free below releases it.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip open");
  for (const auto& [name, content] : members) {
    // The last argument 0 leaves the bytes owned by the caller, and libzip reads them only in
    // zip_close, so `members` must outlive that call.
    zip_source_t* member = zip_source_buffer(archive, content.data(), content.size(), 0);
    // With the overwrite flag a repeated name replaces the earlier member instead of failing.
    zip_int64_t index = zip_file_add(archive, name.c_str(), member, ZIP_FL_OVERWRITE);
    if (index < 0) throw std::runtime_error("zip add");
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                             deflate ? 9 : 0);
  }
  // Compression and writing happen here, so the buffer holds no archive before this call succeeds.
  if (zip_close(archive) != 0) throw std::runtime_error("zip close");
  std::string out;
  if (zip_source_open(buffer) == 0) {
    char piece[65536];
    zip_int64_t n = 0;
    while ((n = zip_source_read(buffer, piece, sizeof piece)) > 0) out.append(piece, static_cast<size_t>(n));
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

std::string xlsx_bytes(const std::string& sheet_xml, const std::string& shared_strings_xml, bool deflate) {
  // The initializer goes by position, so it depends on the field order of XlsxParts.
  return xlsx_bytes(XlsxParts{sheet_xml, shared_strings_xml, "", "", deflate});
}

// The relationships are the same for every call, so a caller's own workbook part has to refer to
// the sheet as rId1.
std::string xlsx_bytes(const XlsxParts& parts) {
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  ZipMembers members{
      {"[Content_Types].xml", "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
      {"_rels/.rels", "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                      "<Relationship Id=\"rId1\" Type=\"" + rel + "/officeDocument\" Target=\"xl/workbook.xml\"/>"
                      "</Relationships>"},
      {"xl/workbook.xml", !parts.workbook.empty()
                              ? parts.workbook
                              : "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
                                    "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
       "<Relationship Id=\"rId2\" Type=\"" + rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/>"
       "<Relationship Id=\"rId3\" Type=\"" + rel + "/styles\" Target=\"styles.xml\"/>"
       "</Relationships>"},
      {"xl/worksheets/sheet1.xml", parts.sheet},
  };
  if (!parts.shared_strings.empty()) members.emplace_back("xl/sharedStrings.xml", parts.shared_strings);
  if (!parts.styles.empty()) members.emplace_back("xl/styles.xml", parts.styles);
  return zip_bytes(members, parts.deflate);
}

std::string ods_bytes(const std::string& content_xml, bool deflate) {
  // The mimetype member comes first, where readers of OpenDocument packages look for it.
  return zip_bytes({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content_xml}},
                   deflate);
}

}  // namespace kavrin::testing
