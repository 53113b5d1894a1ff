/*
 * Reads both times of a file with one statx call, then lets a creation time stored in an extended
 * attribute take the place of the birth time. The attribute is written by the atomic replacement
 * in file_io.cpp, and its text is parsed strictly. When it is absent or malformed, the birth time
 * is used without an error.
 */
#include "platform/fs/file_times.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "platform/fs/file_io.hpp"

namespace kavrin::files {
namespace {

// The creation time an atomic replacement carried over, if any.
std::optional<rfc3339::Instant> kept_creation_time(const std::filesystem::path& path) {
  char buf[64];
  ssize_t n = ::getxattr(path.c_str(), kCreationTimeAttribute, buf, sizeof buf);
  // A missing attribute, a file system without attributes and a value longer than the buffer all
  // end here.
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  rfc3339::Instant at;
  auto [end1, ec1] = std::from_chars(text.data(), text.data() + dot, at.seconds);
  // Leading zeros are harmless: "1700000000.005000000" gives 5000000 nanoseconds. Both numbers
  // must use up their part of the text, so trailing characters void the whole value.
  auto [end2, ec2] = std::from_chars(text.data() + dot + 1, text.data() + text.size(), at.nanos);
  if (ec1 != std::errc() || end1 != text.data() + dot || ec2 != std::errc() || end2 != text.data() + text.size() ||
      at.nanos > 999'999'999)
    return std::nullopt;
  return at;
}

}  // namespace

Result<FileTimes> read_file_times(const std::filesystem::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &sx) != 0)
    return make_error(system_error_text(errno));
  // The mask tells which fields the file system really filled in. This check precedes the
  // attribute, so a kept time does not stand in for a birth time that is unavailable.
  if ((sx.stx_mask & STATX_BTIME) == 0) return make_error("creation time is not available on this file system");
  if ((sx.stx_mask & STATX_MTIME) == 0) return make_error("modification time is not available on this file system");
  if (auto kept = kept_creation_time(path)) {
    return FileTimes{*kept, rfc3339::Instant{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec}};
  }
  return FileTimes{
      rfc3339::Instant{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec},
      rfc3339::Instant{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec},
  };
}

}  // namespace kavrin::files
