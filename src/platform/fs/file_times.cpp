#include "platform/fs/file_times.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/fs/file_io.hpp"

namespace kavrin::files {

Result<FileTimes> read_file_times(const std::filesystem::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &sx) != 0)
    return make_error(system_error_text(errno));
  if ((sx.stx_mask & STATX_BTIME) == 0) return make_error("creation time is not available on this file system");
  if ((sx.stx_mask & STATX_MTIME) == 0) return make_error("modification time is not available on this file system");
  return FileTimes{
      rfc3339::Instant{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec},
      rfc3339::Instant{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec},
  };
}

}  // namespace kavrin::files
