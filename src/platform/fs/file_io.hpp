#pragma once
// Whole-file reads and writes with the system's error texts.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kavrin::files {

// The system's message for an errno value ("No such file or directory").
std::string system_error_text(int error_number);

// Opens `path` for reading when it is a regular file; a FIFO, a device, a
// folder or a socket is refused ("it is a FIFO, not a regular file") before
// a byte is read, and the opening never waits for a FIFO's writer. The
// descriptor is the caller's to close.
Result<int> open_regular_file(const std::filesystem::path& path);

// Reads the whole file; its bytes must be valid UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path);

// Replaces `target` whole, so that no reader and no crash ever sees a partly
// written file: the content goes to a fresh file in the same folder, is
// flushed to disk and renamed over the target. A new file is readable by its
// owner only (0600); an existing one keeps its owner's permission bits. No
// link is ever followed: the temporary file is created exclusively, and a
// link at the target is replaced by the file, never written through. The
// folder must be a private one (check_private_folder). Temporary files that
// an earlier, interrupted write of the same target left are removed.
Status write_file_atomic(const std::filesystem::path& target, std::string_view content);

// As write_file_atomic, and the file keeps the creation time it had: the new
// file carries it in an extended attribute that read_file_times prefers to
// the file system's birth time. Where the file system keeps no extended
// attributes the text is still replaced whole and the creation time becomes
// that of this save.
Status write_file_atomic_keeping_creation(const std::filesystem::path& target, std::string_view content);

// Writes `content` into `target`, creating it or truncating it in place (the
// file keeps its identity and creation time).
Status write_file_in_place(const std::filesystem::path& target, std::string_view content);

// Prefix of the temporary files that write_file_atomic leaves behind only
// when the process dies before the rename.
inline constexpr std::string_view kAtomicTempMarker = ".tmp-";

// True for a name write_file_atomic gives its temporary files
// (".<target name>.tmp-<pid>-<n>"); listings leave these out.
bool is_atomic_temp_name(std::string_view file_name);

// Removes `file`, a temporary file of write_file_atomic, when its writer is
// gone (no such process, or it is older than an hour). True when removed.
bool remove_if_stale_atomic_temp(const std::filesystem::path& file);

// Refuses a folder that another user owns or that other users can write to
// (they could plant links or files there), with a text naming it. A folder
// writable by its group passes only when that is the user's own group.
Status check_private_folder(const std::filesystem::path& folder);

// check_private_folder of the folder, and of every folder above it up to the
// root (the real folders, links resolved), each owned by the user or by root
// and not writable by others: the owner of any of them could move the folder
// away and put one of theirs in its place. Above the folder itself, one that
// others may write to passes with the sticky bit, which keeps them from
// moving what is not theirs (/tmp).
Status check_private_folder_chain(const std::filesystem::path& folder);

// True when the path's metadata can be read (it exists and its folders can be
// searched), whether or not the file itself can be opened.
bool metadata_readable(const std::filesystem::path& path);

// Creates `folder` and its missing parents, each readable by its owner only
// (0700); folders that exist keep their bits. The error is the system's text.
Status create_private_directories(const std::filesystem::path& folder);

// The extended attribute holding a file's creation time across atomic
// replacements ("<seconds>.<nanoseconds>" since the epoch).
inline constexpr const char* kCreationTimeAttribute = "user.kavrin.created";

}  // namespace kavrin::files
