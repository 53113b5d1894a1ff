#include "platform/spreadsheet/zip_xml.hpp"

#include <cstring>
#include <vector>

#include <expat.h>
#include <fmt/format.h>
#include <zip.h>

namespace kavrin::sheet {
namespace {

std::string_view local_name(const char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

struct ParseState {
  XML_Parser parser;
  XmlHandler* handler;
};

void stop_if_asked(ParseState* s) {
  if (s->handler->stop || s->handler->failure) XML_StopParser(s->parser, XML_FALSE);
}

void on_start(void* data, const char* name, const char** attributes) {
  auto* s = static_cast<ParseState*>(data);
  s->handler->start(local_name(name), attributes);
  stop_if_asked(s);
}

void on_end(void* data, const char* name) {
  auto* s = static_cast<ParseState*>(data);
  s->handler->end(local_name(name));
  stop_if_asked(s);
}

void on_text(void* data, const char* text, int length) {
  auto* s = static_cast<ParseState*>(data);
  s->handler->text(std::string_view(text, static_cast<size_t>(length)));
  stop_if_asked(s);
}

std::string zip_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

}  // namespace

const char* xml_attribute(const char** attributes, std::string_view name) {
  for (size_t i = 0; attributes[i]; i += 2) {
    if (local_name(attributes[i]) == name) return attributes[i + 1];
  }
  return nullptr;
}

ZipArchive::~ZipArchive() {
  if (archive_) zip_discard(archive_);
}

Result<std::unique_ptr<ZipArchive>> ZipArchive::open_file(const std::string& path) {
  int code = 0;
  zip* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    return make_error(fmt::format("Cannot open workbook: {}", zip_text(&error)));
  }
  std::unique_ptr<ZipArchive> result(new ZipArchive());
  result->archive_ = archive;
  return result;
}

Result<std::unique_ptr<ZipArchive>> ZipArchive::open_bytes(std::string bytes) {
  std::unique_ptr<ZipArchive> result(new ZipArchive());
  result->bytes_ = std::move(bytes);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(result->bytes_.data(), result->bytes_.size(), 0, &error);
  if (!source) return make_error(fmt::format("Cannot open workbook: {}", zip_text(&error)));
  result->archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!result->archive_) {
    zip_source_free(source);
    return make_error(fmt::format("Cannot open workbook: {}", zip_text(&error)));
  }
  zip_error_fini(&error);
  return result;
}

bool ZipArchive::has(const std::string& member) const { return zip_name_locate(archive_, member.c_str(), 0) >= 0; }

Result<std::string> ZipArchive::read_whole(const std::string& member, size_t limit) {
  zip_file_t* file = zip_fopen(archive_, member.c_str(), 0);
  if (!file) return make_error(fmt::format("Cannot read {} in the workbook: {}", member, zip_strerror(archive_)));
  std::string out;
  char buffer[65536];
  while (true) {
    zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) {
      std::string text = zip_file_strerror(file);
      zip_fclose(file);
      return make_error(fmt::format("Cannot read {} in the workbook: {}", member, text));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > limit) {
      zip_fclose(file);
      return make_error(fmt::format("{} in the workbook is too large", member));
    }
  }
  zip_fclose(file);
  return out;
}

Status ZipArchive::parse(const std::string& member, XmlHandler& handler) {
  zip_file_t* file = zip_fopen(archive_, member.c_str(), 0);
  if (!file) return make_error(fmt::format("Cannot read {} in the workbook: {}", member, zip_strerror(archive_)));
  XML_Parser parser = XML_ParserCreate("UTF-8");
  ParseState state{parser, &handler};
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);

  Status status;
  std::vector<char> buffer(1 << 16);
  while (true) {
    zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) {
      status = make_error(fmt::format("Cannot read {} in the workbook: {}", member, zip_file_strerror(file)));
      break;
    }
    const bool last = n == 0;
    if (XML_Parse(parser, buffer.data(), static_cast<int>(n), last) == XML_STATUS_ERROR) {
      if (XML_GetErrorCode(parser) == XML_ERROR_ABORTED && !handler.failure) break;  // stopped by the handler
      if (handler.failure) {
        status = make_error(*handler.failure);
      } else {
        status = make_error(fmt::format("Malformed {} in the workbook: {} at line {}", member,
                                        XML_ErrorString(XML_GetErrorCode(parser)),
                                        XML_GetCurrentLineNumber(parser)));
      }
      break;
    }
    if (last) break;
  }
  XML_ParserFree(parser);
  zip_fclose(file);
  return status;
}

}  // namespace kavrin::sheet
