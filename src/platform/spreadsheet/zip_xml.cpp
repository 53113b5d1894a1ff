/*
 * Opens a zip archive from a file or from memory and streams one member at a time through expat to
 * an XmlHandler. parse() inflates a piece, checks it against the limits and feeds it to expat,
 * whose callbacks reach the handler through a ParseState on the stack. After each event the
 * handler's `stop` and `failure` are looked at, and either one halts expat; parse() then returns
 * success for the first and an error for the second. Inflated size, token size and nesting depth
 * are bounded along the way.
 */
#include "platform/spreadsheet/zip_xml.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <expat.h>
#include <fmt/format.h>
#include <zip.h>

#include "platform/fs/file_io.hpp"

namespace kavrin::sheet {
namespace {

// Cuts at the last colon: "x:c" gives "c", and a name without a colon stays whole. The view points
// into `name`.
std::string_view local_name(const char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

struct ParseState {
  XML_Parser parser;
  XmlHandler* handler;
  const std::string& member;
  size_t most_depth;
  // Where the last event began: the bytes fed since then are one token that
  // expat still holds.
  XML_Index last_event = 0;
  size_t depth = 0;  // elements open
};

// Runs after each event, because expat goes on through the rest of the piece unless told to stop.
// XML_FALSE makes the stop final, so XML_Parse returns an error with the code XML_ERROR_ABORTED.
void stop_if_asked(ParseState* s) {
  s->last_event = XML_GetCurrentByteIndex(s->parser);
  if (s->handler->stop || s->handler->failure) XML_StopParser(s->parser, XML_FALSE);
}

void on_start(void* data, const char* name, const char** attributes) {
  auto* s = static_cast<ParseState*>(data);
  // Expat keeps each open element: ten million nested ones would cost gigabytes.
  if (++s->depth > s->most_depth) {
    // The handler does not see the element that goes too deep; the failure set here stops the
    // parse just below.
    s->handler->failure = limit_text(fmt::format("the nesting depth of {}", s->member), s->most_depth);
  } else {
    s->handler->start(local_name(name), attributes);
  }
  stop_if_asked(s);
}

void on_end(void* data, const char* name) {
  auto* s = static_cast<ParseState*>(data);
  --s->depth;
  s->handler->end(local_name(name));
  stop_if_asked(s);
}

void on_text(void* data, const char* text, int length) {
  auto* s = static_cast<ParseState*>(data);
  s->handler->text(std::string_view(text, static_cast<size_t>(length)));
  stop_if_asked(s);
}

// The text belongs to the error object, so it is copied before zip_error_fini frees it.
std::string zip_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

}  // namespace

const char* xml_attribute(const char** attributes, std::string_view name) {
  // Expat passes names and values in turn, ended by a null: names at even places, each value right
  // after its name.
  for (size_t i = 0; attributes[i]; i += 2) {
    if (local_name(attributes[i]) == name) return attributes[i + 1];
  }
  return nullptr;
}

ZipArchive::~ZipArchive() {
  if (archive_) zip_discard(archive_);
}

Result<std::unique_ptr<ZipArchive>> ZipArchive::open_file(const std::string& path, const ReadLimits& limits) {
  auto fd = files::open_regular_file(path);
  if (!fd.ok()) return make_error(fmt::format("Cannot open workbook: {}", fd.error()));
  FILE* file = ::fdopen(*fd, "rb");
  if (!file) {
    // Saved first, because close() may change errno.
    const int error = errno;
    ::close(*fd);
    return make_error(fmt::format("Cannot open workbook: {}", files::system_error_text(error)));
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
  if (!source) {
    // Ownership moves step by step: `file` takes over the descriptor, the source takes over
    // `file`, and the archive takes over the source. Each failure path releases only the outermost
    // one made so far.
    std::fclose(file);
    return make_error(fmt::format("Cannot open workbook: {}", zip_text(&error)));
  }
  zip* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    zip_source_free(source);  // closes the file
    return make_error(fmt::format("Cannot open workbook: {}", zip_text(&error)));
  }
  zip_error_fini(&error);
  std::unique_ptr<ZipArchive> result(new ZipArchive());
  result->archive_ = archive;
  result->limits_ = limits;
  return result;
}

Result<std::unique_ptr<ZipArchive>> ZipArchive::open_bytes(std::string bytes, const ReadLimits& limits) {
  std::unique_ptr<ZipArchive> result(new ZipArchive());
  result->limits_ = limits;
  // The bytes are moved to their final place before libzip gets a pointer to them. The 0 passed
  // below leaves them ours to free, and the destructor discards the archive before bytes_ goes
  // away.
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
    // The error text belongs to `file`, so it is copied before the file is closed.
    if (n < 0) {
      std::string text = zip_file_strerror(file);
      zip_fclose(file);
      return make_error(fmt::format("Cannot read {} in the workbook: {}", member, text));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // Checked after each piece, so `out` passes the limit by at most one buffer. A member of
    // exactly `limit` bytes is accepted.
    if (out.size() > limit) {
      zip_fclose(file);
      return make_error(fmt::format("{} in the workbook is too large", member));
    }
  }
  zip_fclose(file);
  return out;
}

uint64_t ZipArchive::inflated_limit(const std::string& member) const {
  zip_stat_t st;
  zip_stat_init(&st);
  uint64_t compressed = 0;
  // If the archive does not give the compressed size it counts as 0, and the floor below becomes
  // the limit.
  if (zip_stat(archive_, member.c_str(), 0, &st) == 0 && (st.valid & ZIP_STAT_COMP_SIZE)) compressed = st.comp_size;
  const uint64_t ratio = limits_.inflated_ratio;
  // Dividing first avoids an overflow in the product; the ratio must not be zero. With a ratio of
  // 100 and a floor of 1,000,000, a member of 5,000 compressed bytes gets 1,000,000, not 500,000.
  const uint64_t by_ratio = compressed > UINT64_MAX / ratio ? UINT64_MAX : compressed * ratio;
  return std::max(by_ratio, limits_.inflated_floor_bytes);
}

Status ZipArchive::parse(const std::string& member, XmlHandler& handler) {
  zip_file_t* file = zip_fopen(archive_, member.c_str(), 0);
  if (!file) return make_error(fmt::format("Cannot read {} in the workbook: {}", member, zip_strerror(archive_)));
  XML_Parser parser = XML_ParserCreate("UTF-8");
  ParseState state{parser, &handler, member, limits_.xml_depth};
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);

  Status status;
  std::vector<char> buffer(1 << 16);
  // The inflated size is counted as read: the sizes the zip declares may lie.
  const uint64_t inflated_limit = this->inflated_limit(member);
  uint64_t inflated = 0;
  while (true) {
    // Expat scans a token it holds again with every piece fed: pieces as
    // large as what it holds keep that to a few passes, not one per 64 KiB.
    const uint64_t pending = inflated - std::min(inflated, static_cast<uint64_t>(std::max<XML_Index>(state.last_event, 0)));
    if (pending > buffer.size()) buffer.resize(std::min<uint64_t>(pending, limits_.xml_token_bytes + 1));
    zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) {
      status = make_error(fmt::format("Cannot read {} in the workbook: {}", member, zip_file_strerror(file)));
      break;
    }
    inflated += static_cast<uint64_t>(n);
    if (inflated > inflated_limit) {
      status = make_error(limit_text(fmt::format("the inflated size of {}", member), inflated_limit, "bytes"));
      break;
    }
    const uint64_t fed = inflated - static_cast<uint64_t>(n);
    // The bytes fed before this piece and after the start of the last event. With 200,000 fed and
    // that event at 50,000, expat holds up to 150,000.
    const uint64_t held = fed - std::min(fed, static_cast<uint64_t>(std::max<XML_Index>(state.last_event, 0)));
    if (held > limits_.xml_token_bytes) {
      status = make_error(limit_text(fmt::format("one XML token of {}", member), limits_.xml_token_bytes, "bytes"));
      break;
    }
    // The end is known only from an empty read. That last empty call lets expat report a document
    // that breaks off with elements still open.
    const bool last = n == 0;
    if (XML_Parse(parser, buffer.data(), static_cast<int>(n), last) == XML_STATUS_ERROR) {
      // A stop without a failure is the handler having enough, so `status` keeps its initial
      // success.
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
