/*
 * Writes small GGUF files to a temporary directory, maps them and checks what the parser reads or
 * why it refuses. sample_writer builds a valid file; the tests parse it as it is, cut it short, or
 * overwrite single header fields found through find_name and the patch functions. parse_bytes
 * takes the bytes through file, mapping and parser, and returns a failure to open in the same
 * Result as a failure to parse. Tensor data points into the mapping, so the caller's MappedFile
 * must outlive the GgufFile.
 */
#include "platform/llm/gguf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>

#include "platform/llm/llm_test_dir.hpp"
#include "support/gguf_writer.hpp"

namespace kavrin::llm {
namespace {

using kavrin::testing::GgufWriter;
using kavrin::testing::LlmTestDir;

// Truncating matters because the same path is written again and again: a shorter file must not
// keep the tail of a longer one. The stream closes on return, so the bytes are written out before
// the file is mapped.
void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The mapping is handed over through keep, which callers declare before the result so that it is
// destroyed after it. A mapping from an earlier call must be gone by now, since the file under it
// is about to be truncated.
Result<GgufFile> parse_bytes(const LlmTestDir& dir, const std::vector<uint8_t>& data, MappedFile& keep) {
  write_bytes(dir.file("t.gguf"), data);
  auto file = MappedFile::open(dir.file("t.gguf"));
  if (!file) return make_error(file.error());
  keep = std::move(file.value());
  KAVRIN_CHECK(keep.map());
  return GgufFile::parse(keep);
}

GgufWriter sample_writer(uint32_t version = 3, uint64_t alignment = 32) {
  GgufWriter w(version, alignment);
  w.add_string("general.architecture", "qwen2");
  w.add_uint32("qwen2.block_count", 2);
  w.add_float32("qwen2.rope.freq_base", 1000000.0f);
  w.add_bool("flag", true);
  w.add_string_array("tokenizer.ggml.tokens", {"a", "bb", "ccc"});
  w.add_int32_array("tokenizer.ggml.token_type", {1, 1, 3});
  w.add_f32_tensor("x.weight", {4, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  // Q8_0 packs 32 values into a block of 34 bytes, so two rows of 32 take 68 bytes. The 48 bytes
  // of x.weight are no multiple of 32 or 64, so y.weight cannot follow without padding.
  w.add_tensor("y.weight", {32, 2}, static_cast<uint32_t>(TensorType::Q8_0), std::vector<uint8_t>(68, 7));
  return w;
}

TEST(GgufReader, ReadsMetadataAndTensorsOfBothVersions) {
  for (uint32_t version : {2u, 3u}) {
    for (uint64_t alignment : {32u, 64u}) {
      LlmTestDir dir;
      MappedFile keep;
      auto gguf = parse_bytes(dir, sample_writer(version, alignment).bytes(), keep);
      ASSERT_TRUE(gguf.ok()) << gguf.error();
      EXPECT_EQ(gguf->version(), version);
      EXPECT_EQ(gguf->alignment(), alignment);
      EXPECT_EQ(gguf->get_string("general.architecture").value(), "qwen2");
      EXPECT_EQ(gguf->get_uint("qwen2.block_count").value(), 2u);
      EXPECT_DOUBLE_EQ(gguf->get_float("qwen2.rope.freq_base").value(), 1000000.0);
      // get_if gives null both for a missing key and for a value of another type, so one check
      // covers both.
      auto* tokens = std::get_if<GgufArray>(gguf->find("tokenizer.ggml.tokens"));
      ASSERT_NE(tokens, nullptr);
      EXPECT_EQ(tokens->count, 3u);
      const GgufTensor* x = gguf->tensor("x.weight");
      ASSERT_NE(x, nullptr);
      // The first dimension is the row length: {4, 3} means three rows of four values.
      EXPECT_EQ(x->rows(), 3u);
      float v[12];
      std::memcpy(v, x->data, sizeof v);
      EXPECT_EQ(v[11], 12.0f);
      const GgufTensor* y = gguf->tensor("y.weight");
      ASSERT_NE(y, nullptr);
      EXPECT_EQ(y->bytes, 68u);
      // Alignment is measured from the start of the file, not from the address of the mapping.
      EXPECT_EQ(static_cast<uint64_t>(y->data - keep.data()) % alignment, 0u);
      EXPECT_EQ(y->data[67], 7);
      // A value of the wrong type and a missing key are both errors; neither turns into a default
      // number.
      EXPECT_FALSE(gguf->get_uint("general.architecture").ok());
      EXPECT_FALSE(gguf->get_uint("missing").ok());
    }
  }
}

// Every prefix of a valid file is refused with a text, never a crash.
TEST(GgufReader, RefusesEveryTruncation) {
  LlmTestDir dir;
  std::vector<uint8_t> full = sample_writer().bytes();
  // Starts at the empty file, where a refusal before parsing counts as well.
  for (size_t len = 0; len + 1 < full.size(); ++len) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(len));
    MappedFile keep;
    auto gguf = parse_bytes(dir, cut, keep);
    ASSERT_FALSE(gguf.ok()) << "prefix of " << len << " bytes was accepted";
    EXPECT_FALSE(gguf.error().empty());
  }
}

// Overwrites in place, so the file keeps its length and later fields stay where they were. The
// caller must leave room for the whole value; memcpy allows any offset, aligned or not.
void patch_u64(std::vector<uint8_t>& data, size_t at, uint64_t value) { std::memcpy(data.data() + at, &value, 8); }
void patch_u32(std::vector<uint8_t>& data, size_t at, uint32_t value) { std::memcpy(data.data() + at, &value, 4); }

// Returns the offset of the first match, or data.size() if there is none, so a name must be
// present and must not occur earlier inside other text.
size_t find_name(const std::vector<uint8_t>& data, const std::string& name) {
  auto it = std::search(data.begin(), data.end(), name.begin(), name.end());
  return static_cast<size_t>(it - data.begin());
}

TEST(GgufReader, RefusesHostileHeaders) {
  struct Case {
    const char* what;
    // Fixed offsets address the header: version at 4, tensor count at 8, metadata count at 16,
    // first key length at 24. After a tensor's 8-byte name come the dimension count (4 bytes), two
    // dimensions (8 each), the type (4) and the data offset (8).
    std::function<void(std::vector<uint8_t>&)> patch;
    const char* expected;
  };
  // Values are chosen to reach one check each. A key length of 2^64 - 4 added to position 32 would
  // wrap to 28, and 2^40 times 2^40 overflows 64 bits. Offset 2^20 is aligned but past the end,
  // while 4 is inside but misaligned. Dimensions 16 and 4 keep the total of 64 values, so only the
  // row length, half a block, is wrong.
  const std::vector<Case> cases = {
      {"bad magic", [](auto& d) { d[0] = 'X'; }, "bad magic"},
      {"version 1", [](auto& d) { patch_u32(d, 4, 1); }, "unsupported GGUF version 1"},
      {"huge tensor count", [](auto& d) { patch_u64(d, 8, ~0ull); }, "tensor count exceeds"},
      {"huge metadata count", [](auto& d) { patch_u64(d, 16, 1ull << 60); }, "metadata count exceeds"},
      {"huge key length", [](auto& d) { patch_u64(d, 24, ~0ull - 3); }, "runs past the end"},
      {"huge array length",
       [](auto& d) { patch_u64(d, find_name(d, "tokenizer.ggml.tokens") + 21 + 4, 1ull << 62); }, "array runs past"},
      {"unknown value type", [](auto& d) { patch_u32(d, find_name(d, "flag") + 4, 99); }, "unknown type 99"},
      {"dimension product overflow",
       [](auto& d) { patch_u64(d, find_name(d, "x.weight") + 8 + 4, 1ull << 40), patch_u64(d, find_name(d, "x.weight") + 8 + 12, 1ull << 40); },
       "too large"},
      {"offset past the end", [](auto& d) { patch_u64(d, find_name(d, "y.weight") + 8 + 4 + 16 + 4, 1ull << 20); }, "runs past the end of the file"},
      {"misaligned offset", [](auto& d) { patch_u64(d, find_name(d, "y.weight") + 8 + 4 + 16 + 4, 4); }, "not aligned"},
      {"unsupported type", [](auto& d) { patch_u32(d, find_name(d, "y.weight") + 8 + 4 + 16, 16); }, "unsupported type IQ2_XXS"},
      {"too many dimensions", [](auto& d) { patch_u32(d, find_name(d, "x.weight") + 8, 9); }, "9 dimensions"},
      {"row not whole blocks", [](auto& d) { patch_u64(d, find_name(d, "y.weight") + 8 + 4, 16), patch_u64(d, find_name(d, "y.weight") + 8 + 12, 4); }, "block size"},
  };
  LlmTestDir dir;
  for (const Case& c : cases) {
    std::vector<uint8_t> data = sample_writer().bytes();
    c.patch(data);
    MappedFile keep;
    auto gguf = parse_bytes(dir, data, keep);
    ASSERT_FALSE(gguf.ok()) << c.what;
    EXPECT_NE(gguf.error().find(c.expected), std::string::npos) << c.what << ": " << gguf.error();
  }
}

TEST(GgufReader, RefusesDuplicatesAndBadAlignment) {
  LlmTestDir dir;
  {
    // There are no tensors in this file or the next, so the refusal comes from the metadata alone.
    GgufWriter w;
    w.add_uint32("k", 1);
    w.add_uint32("k", 2);
    MappedFile keep;
    auto gguf = parse_bytes(dir, w.bytes(), keep);
    ASSERT_FALSE(gguf.ok());
    EXPECT_NE(gguf.error().find("appears twice"), std::string::npos);
  }
  {
    GgufWriter w;
    // 24 is a multiple of 8 but not a power of two, so a check for divisibility by 8 would let it
    // through.
    w.add_uint32("general.alignment", 24);
    MappedFile keep;
    auto gguf = parse_bytes(dir, w.bytes(), keep);
    ASSERT_FALSE(gguf.ok());
    EXPECT_NE(gguf.error().find("power of two"), std::string::npos);
  }
}

TEST(GgufReader, OpenReportsTheSystemError) {
  // The text must be exactly the system's message, without the path.
  auto missing = MappedFile::open("/nonexistent/kavrin/model.gguf");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace kavrin::llm
