/*
 * Finds one named stream in the root storage of a compound file and returns its bytes as one
 * string. Opening checks the header and loads the whole FAT into memory. The lookup then reads the
 * directory, walks the root's tree of entries and follows the chain of the entry it finds.
 * `open()` must succeed before `stream()`, which depends on the FAT, the sector size and the start
 * sectors set there. Regular sectors and the 64-byte units of the mini stream are both collected
 * by `chain()`, where the bounds and loop checks sit.
 */
#include "platform/spreadsheet/xls_compound_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/spreadsheet/xls_bytes.hpp"

namespace kavrin::sheet {
namespace {

using xls::le16;
using xls::le32;
using xls::le64;

constexpr std::string_view kSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kNoEntry = 0xFFFFFFFF;
constexpr size_t kHeaderBytes = 512;
constexpr size_t kEntryBytes = 128;
constexpr size_t kMiniSectorBytes = 64;
// A stream of exactly 4096 bytes lies in regular sectors, one of 4095 bytes in the mini stream.
constexpr uint64_t kMiniStreamCutoff = 4096;
constexpr uint8_t kStreamEntry = 2;
constexpr uint8_t kRootEntry = 5;
// The sector numbers the header itself holds of the FAT's sectors.
constexpr size_t kHeaderFatSectors = 109;

Error damaged_compound(std::string_view why) { return make_error(fmt::format("the file is damaged ({})", why)); }

// Owns an open descriptor and closes it when the scope ends. Copies are deleted because two owners
// would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A next-unit table (the FAT or the mini FAT) and how to read one unit.
struct Chains {
  // Held by reference, so the table must outlive this struct.
  const std::vector<uint32_t>& next;
  size_t unit_bytes;
  uint64_t units;  // units that exist; a chain names no other
};

// Borrows the descriptor: whoever constructs this keeps it open for as long as the object is used.
class CompoundFile {
 public:
  explicit CompoundFile(int fd) : fd_(fd) {}

  Status open() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return make_error(files::system_error_text(errno));
    file_bytes_ = static_cast<uint64_t>(st.st_size);
    if (file_bytes_ < kHeaderBytes) return damaged_compound("it is shorter than its header");
    std::string header(kHeaderBytes, '\0');
    KAVRIN_CHECK(read_at(0, header.data(), header.size()));
    if (std::string_view(header).substr(0, 8) != kSignature) return damaged_compound("no compound file signature");
    major_version_ = le16(header, 0x1A);
    const uint16_t sector_shift = le16(header, 0x1E);
    // Besides the byte order mark, this accepts sectors of 512 (shift 9) or 4096 bytes (shift 12)
    // and mini sectors of 64 bytes (shift 6), the size that `kMiniSectorBytes` fixes for the rest
    // of the code.
    if (le16(header, 0x1C) != 0xFFFE || (sector_shift != 9 && sector_shift != 12) || le16(header, 0x20) != 6 ||
        le32(header, 0x38) != kMiniStreamCutoff) {
      return damaged_compound("an unknown header");
    }
    // With 512-byte sectors, a file of 1300 bytes has (1300 - 512 + 511) / 512 = 2 sectors after
    // the header, the second holding just 276 bytes.
    sector_bytes_ = size_t{1} << sector_shift;
    // The header fills the first sector; a last sector may stop short of its end.
    sectors_ = file_bytes_ <= sector_bytes_ ? 0 : (file_bytes_ - sector_bytes_ + sector_bytes_ - 1) / sector_bytes_;
    const uint32_t fat_sectors = le32(header, 0x2C);
    directory_start_ = le32(header, 0x30);
    mini_fat_start_ = le32(header, 0x3C);
    // This also bounds the memory reserved for the FAT below, which takes one sector's worth of
    // bytes per FAT sector.
    if (fat_sectors > sectors_) return damaged_compound("more FAT sectors than the file has");

    std::vector<uint32_t> fat_ids;
    for (size_t i = 0; i < kHeaderFatSectors && fat_ids.size() < fat_sectors; ++i) {
      fat_ids.push_back(le32(header, 0x4C + 4 * i));
    }
    // The rest of the FAT's sector numbers stand in a chain of DIFAT sectors.
    uint32_t difat = le32(header, 0x44);
    // Skipped when the header's own list is enough. With 512-byte sectors each DIFAT sector gives
    // up to 127 numbers, and its last four bytes name the next DIFAT sector.
    for (uint64_t steps = 0; fat_ids.size() < fat_sectors; ++steps) {
      if (difat >= sectors_ || steps >= sectors_) return damaged_compound("the list of FAT sectors leaves the file");
      KAVRIN_TRY(block, sector(difat));
      const size_t ids = sector_bytes_ / 4 - 1;
      for (size_t i = 0; i < ids && fat_ids.size() < fat_sectors; ++i) fat_ids.push_back(le32(block, 4 * i));
      difat = le32(block, 4 * ids);
    }
    fat_.reserve(fat_ids.size() * (sector_bytes_ / 4));
    // The order of the list matters: `fat_[n]` must be the entry of sector n, so the sectors are
    // appended just as they are listed.
    for (uint32_t id : fat_ids) {
      if (id >= sectors_) return damaged_compound("a FAT sector outside the file");
      KAVRIN_TRY(block, sector(id));
      for (size_t i = 0; i < sector_bytes_ / 4; ++i) fat_.push_back(le32(block, 4 * i));
    }
    return {};
  }

  Result<std::optional<std::string>> stream(std::string_view name) {
    const Chains sectors{fat_, sector_bytes_, sectors_};
    // The directory's size is not taken from the header, so its chain is read up to the end
    // marker.
    KAVRIN_TRY(directory, chain(sectors, directory_start_, std::nullopt));
    const size_t entries = directory.size() / kEntryBytes;
    if (entries == 0 || static_cast<uint8_t>(directory[66]) != kRootEntry) return damaged_compound("no root storage");
    auto entry = [&](size_t i) { return std::string_view(directory).substr(i * kEntryBytes, kEntryBytes); };

    // The root's children form a tree through their sibling links.
    std::vector<bool> seen(entries, false);
    // With the root marked as seen, a link that leads back to it is an error.
    seen[0] = true;
    std::vector<uint32_t> pending{le32(entry(0), 0x4C)};
    std::optional<size_t> found;
    // An explicit stack keeps a deep tree off the call stack. The walk goes on after a match, so
    // the remaining links are checked too. Child links of other entries are not followed: a stream
    // inside a nested storage is not found.
    while (!pending.empty()) {
      const uint32_t id = pending.back();
      pending.pop_back();
      if (id == kNoEntry) continue;
      if (id >= entries || seen[id]) return damaged_compound("a directory entry is named twice or does not exist");
      seen[id] = true;
      auto e = entry(id);
      if (!found && static_cast<uint8_t>(e[66]) == kStreamEntry && entry_named(e, name)) found = id;
      pending.push_back(le32(e, 0x44));
      pending.push_back(le32(e, 0x48));
    }
    if (!found) return std::optional<std::string>();

    auto e = entry(*found);
    const uint64_t size = entry_size(e);
    // Must come before `chain()`, which reserves the full size up front.
    if (size > file_bytes_) return damaged_compound("a stream larger than the file");
    if (size >= kMiniStreamCutoff) {
      KAVRIN_TRY(bytes, chain(sectors, le32(e, 0x74), size));
      return std::optional<std::string>(std::move(bytes));
    }
    // Small streams live in the mini stream, which the root entry holds.
    auto root = entry(0);
    const uint64_t mini_size = entry_size(root);
    if (mini_size > file_bytes_) return damaged_compound("a stream larger than the file");
    KAVRIN_TRY(mini_stream, chain(sectors, le32(root, 0x74), mini_size));
    KAVRIN_TRY(mini_fat_bytes, chain(sectors, mini_fat_start_, std::nullopt));
    std::vector<uint32_t> mini_fat(mini_fat_bytes.size() / 4);
    for (size_t i = 0; i < mini_fat.size(); ++i) mini_fat[i] = le32(mini_fat_bytes, 4 * i);
    // The division rounds down, so a mini stream of 200 bytes has 3 usable units and a chain that
    // names a fourth is refused. That keeps `chain()` from copying beyond the end of the
    // container.
    const Chains minis{mini_fat, kMiniSectorBytes, mini_stream.size() / kMiniSectorBytes};
    KAVRIN_TRY(bytes, chain(minis, le32(e, 0x74), size, &mini_stream));
    return std::optional<std::string>(std::move(bytes));
  }

 private:
  // Names are UTF-16LE with a byte count that includes the NUL: "Workbook" is stored with 18
  // bytes, of which the loop takes 8 units. A name with a non-ASCII unit cannot match.
  static bool entry_named(std::string_view e, std::string_view name) {
    const uint16_t name_bytes = le16(e, 0x40);  // with its closing NUL
    if (name_bytes < 2 || name_bytes > 64 || name_bytes % 2 != 0) return false;
    std::string ascii;
    for (size_t i = 0; i + 1 < name_bytes / 2u; ++i) {
      const uint16_t unit = le16(e, 2 * i);
      if (unit >= 0x80) return false;
      ascii += static_cast<char>(unit);
    }
    return text::iequals_ascii(ascii, name);
  }

  // Version 3 files keep only 32 bits of a size; the high half may be garbage.
  uint64_t entry_size(std::string_view e) const {
    const uint64_t size = le64(e, 0x78);
    return major_version_ == 3 ? size & 0xFFFFFFFF : size;
  }

  // Repeats after short or interrupted reads. On success all `size` bytes of `out` are set, those
  // past the end of the file to zero.
  Status read_at(uint64_t offset, char* out, size_t size) {
    while (size > 0) {
      const ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return make_error(files::system_error_text(errno));
      if (n == 0) {
        std::memset(out, 0, size);  // a last sector cut short
        return {};
      }
      out += n;
      offset += static_cast<uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
    return {};
  }

  // The header takes the place of the first sector, so sector 0 starts one sector into the file.
  // The id is widened before the addition so that it cannot wrap. Callers check it against
  // `sectors_` first.
  Result<std::string> sector(uint32_t id) {
    std::string block(sector_bytes_, '\0');
    KAVRIN_CHECK(read_at((uint64_t{id} + 1) * sector_bytes_, block.data(), block.size()));
    return block;
  }

  // The bytes of the chain from `start`: `size` of them, or the whole chain.
  // Units come from the file's sectors, or from `container` (the mini stream).
  Result<std::string> chain(const Chains& chains, uint32_t start, std::optional<uint64_t> size,
                            const std::string* container = nullptr) {
    std::string out;
    if (size) out.reserve(*size);
    // One flag per unit ends a looping chain at the first repeat, even when no size limits the
    // walk.
    std::vector<bool> seen(chains.units, false);
    uint32_t id = start;
    while (!size || out.size() < *size) {
      if (id == kEndOfChain && !size) break;
      if (id == kEndOfChain) return damaged_compound("a stream is shorter than its size");
      if (id >= chains.units || id >= chains.next.size()) return damaged_compound("a sector chain leaves the file");
      if (seen[id]) return damaged_compound("a sector chain runs in a loop");
      seen[id] = true;
      // For a size of 1000 and units of 512 bytes, the first takes 512 and the second 488. The
      // walk then stops without looking at the rest of the chain.
      const size_t take = size ? static_cast<size_t>(std::min<uint64_t>(chains.unit_bytes, *size - out.size()))
                               : chains.unit_bytes;
      if (container) {
        out.append(*container, size_t{id} * chains.unit_bytes, take);
      } else {
        KAVRIN_TRY(block, sector(id));
        out.append(block, 0, take);
      }
      id = chains.next[id];
    }
    return out;
  }

  int fd_;
  uint64_t file_bytes_ = 0;
  uint16_t major_version_ = 0;
  size_t sector_bytes_ = 512;
  uint64_t sectors_ = 0;
  uint32_t directory_start_ = kEndOfChain;
  uint32_t mini_fat_start_ = kEndOfChain;
  std::vector<uint32_t> fat_;
};

}  // namespace

Result<std::optional<std::string>> read_compound_stream(const std::string& path, std::string_view name) {
  // The descriptor is closed on each return path, and the result holds its own copy of the bytes.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return make_error(files::system_error_text(errno));
  CompoundFile file(fd.get());
  KAVRIN_CHECK(file.open());
  return file.stream(name);
}

}  // namespace kavrin::sheet
