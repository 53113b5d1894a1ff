// The CSV reader on arbitrary bytes: records or an error, never a crash; the
// scan that only counts records, and a reading that keeps a few fields of
// each, agree with reading them whole; and where the
// reader's buffers end makes no difference to what it reads.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/spreadsheet/csv_reader.hpp"

namespace {

struct Read {
  std::vector<std::vector<std::string>> records;
  std::string error;
};

Read read_all(const std::string& bytes, char delimiter, const std::vector<size_t>* kept = nullptr) {
  Read out;
  auto reader = kavrin::sheet::CsvReader::from_bytes(bytes, delimiter);
  if (!reader.ok()) std::abort();
  if (kept) (*reader)->keep_only(*kept);
  std::vector<std::string> fields;
  while (true) {
    auto more = (*reader)->next(fields);
    if (!more.ok()) out.error = more.error();
    if (!more.ok() || !*more) break;
    out.records.push_back(fields);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char delimiter = static_cast<char>(data[0] & 0x7f);
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const Read read = read_all(bytes, delimiter);

  auto scanner = kavrin::sheet::CsvReader::from_bytes(bytes, delimiter);
  std::vector<std::string> scanned_first;
  auto scanned = (*scanner)->scan(scanned_first);
  if (scanned.ok() != read.error.empty()) std::abort();
  if (scanned.ok() && (*scanned != read.records.size() ||
                       scanned_first != (read.records.empty() ? std::vector<std::string>{} : read.records.front()))) {
    std::abort();
  }
  if (!scanned.ok() && scanned.error() != read.error) std::abort();

  // Keeping a few fields of each record reads the same records, those
  // fields alone, with the same refusal.
  const std::vector<size_t> kept = {0, 2};
  const Read picked = read_all(bytes, delimiter, &kept);
  if (picked.error != read.error || picked.records.size() != read.records.size()) std::abort();
  for (size_t r = 0; r < read.records.size(); ++r) {
    std::vector<std::string> expected;
    for (size_t position : kept) {
      if (position < read.records[r].size()) expected.push_back(read.records[r][position]);
    }
    if (picked.records[r] != expected) std::abort();
  }

  // Blank lines are skipped, so after enough of them the reader's 64 KiB
  // buffer ends `cut` bytes into the text: the records and any refusal
  // (numbered alike) are those of the text read in one buffer. A byte-order
  // mark is one only at the file's start. One input in eight, as reading the
  // padding costs ten times the rest.
  const std::string text = bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes;
  if (text.empty()) return 0;
  const size_t mix = static_cast<unsigned char>(text.back()) * 31u + text.size();
  if (mix % 8 != 0) return 0;
  const size_t cut = mix / 8 % (text.size() + 1);
  const Read padded = read_all(std::string((size_t{1} << 16) - cut, '\n') + text, delimiter);
  if (padded.records != read.records || padded.error != read.error) std::abort();
  return 0;
}
