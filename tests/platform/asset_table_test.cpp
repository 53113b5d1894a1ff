/*
 * Builds packed asset tables in memory and checks how they are parsed and how request paths find
 * their records. Test data is compressed with Brotli, laid out as length-prefixed records and
 * handed to the parser as a byte span; lookups then decode the path, pick a record and return its
 * decompressed bytes with a content type. The last tests leave the handmade tables: one reads the
 * table embedded in the executable, the other runs the build's packing script on a temporary
 * folder and parses its output.
 */
#include "source_dir.hpp"
#include "platform/assets/asset_table.hpp"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace kavrin::assets {
namespace {

std::string brotli(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  // size goes in as the buffer's capacity and comes back as the compressed length, which the
  // resize below trims to. EXPECT is used because ASSERT returns without a value and would not
  // compile in a function that returns a string.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

void put_u32(std::string& out, uint32_t v) {
  // Least significant byte first, whatever the host's byte order: 300 (0x12C) becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The packed form the build writes, from (key, stored bytes) pairs.
std::string pack(const std::vector<std::pair<std::string, std::string>>& records) {
  // Eight magic bytes, the record count, then for each record the key's length, the key, the
  // data's length and the data. As lengths come first, keys may hold spaces and data may hold zero
  // bytes.
  std::string out = "KAVASSET";
  put_u32(out, static_cast<uint32_t>(records.size()));
  for (const auto& [key, data] : records) {
    put_u32(out, static_cast<uint32_t>(key.size()));
    out += key;
    put_u32(out, static_cast<uint32_t>(data.size()));
    out += data;
  }
  return out;
}

// Only a view: the string must outlive the span and must not be changed while it is in use.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string random_bytes(size_t n) {
  // The fixed seed gives the same bytes on every run, so the size comparison in the PNG test
  // cannot vary.
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

class AssetLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    png = std::string("\x89PNG\r\n\x1a\n", 8) + random_bytes(300);
    packed = pack({
        {"/index.html", brotli(index)},
        {"/assets/index-4f2a.js", brotli(script)},
        {"/assets/my file \xC3\xA4.css", brotli("body{}")},
        {"/app-icon.png", brotli(png)},
        {"/about.html", brotli("<p>about</p>")},
        {"/docs/index.html", brotli("<p>docs</p>")},
        {"/broken.js", "not brotli at all"},
    });
    // Parsing succeeds although "/broken.js" holds no Brotli data; the fault only matters when
    // that record is looked up.
    auto parsed = AssetTable::parse(bytes_of(packed));
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to use a null
    // table.
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    table = std::make_unique<AssetTable>(std::move(parsed).value());
  }

  const std::string index = "<!doctype html><div id=\"app\"></div>";
  const std::string script = "export const x = 1;";
  std::string png;
  // parse gets only a span over these bytes, so the fixture keeps them. Declared before the table,
  // they are destroyed after it.
  std::string packed;
  std::unique_ptr<AssetTable> table;
};

TEST_F(AssetLookupTest, PathRules) {
  struct Case {
    std::string request, served, type;
  };
  // A path may match as it stands, without its trailing slash, with ".html" added, or as a
  // folder's index.html; otherwise the entry page answers. The type follows the record served, not
  // the request, so a missing .js file comes back as text/html.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/import", "/index.html", "text/html"},
      {"/history-detail", "/index.html", "text/html"},
      {"/no/such/file.js", "/index.html", "text/html"},
      {"/assets/index-4f2a.js", "/assets/index-4f2a.js", "text/javascript"},
      {"/assets/index-4f2a.js/", "/assets/index-4f2a.js", "text/javascript"},
      {"/assets/my%20file%20%C3%A4.css", "/assets/my file \xC3\xA4.css", "text/css"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/app-icon.png", "/app-icon.png", "image/png"},
      // A record that does not decompress counts as absent.
      {"/broken.js", "/index.html", "text/html"},
      // Invalid UTF-8 after decoding becomes U+FFFD and finds nothing.
      {"/assets/%FF.js", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto asset = table->lookup(c.request);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->path, c.served);
    EXPECT_EQ(asset->content_type, c.type);
  }
  // Both paths were found in the loop above, where a miss would have ended the test, so the
  // results can be dereferenced unchecked.
  EXPECT_EQ(table->lookup("/")->bytes, index);
  EXPECT_EQ(table->lookup("/assets/index-4f2a.js/")->bytes, script);
}

TEST_F(AssetLookupTest, PngServedByteForByteThoughItsCompressedFormIsLarger) {
  // Checks the premise: random bytes do not compress, so the stored form is longer than the
  // picture.
  EXPECT_GT(brotli(png).size(), png.size());
  auto asset = table->lookup("/app-icon.png");
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->bytes, png);
}

TEST(AssetTableParse, RefusesDamagedTables) {
  std::string good = pack({{"/index.html", brotli("x")}});
  EXPECT_TRUE(AssetTable::parse(bytes_of(good)).ok());
  // Each entry breaks one thing: no data, a wrong magic of the same length, a last record cut one
  // byte short, a stray byte after the end, and a key given twice.
  const std::string damaged[] = {
      "",
      "NOTMAGIC" + good.substr(8),
      good.substr(0, good.size() - 1),
      good + "z",
      pack({{"/a", brotli("1")}, {"/a", brotli("2")}}),
  };
  for (const auto& d : damaged) EXPECT_FALSE(AssetTable::parse(bytes_of(d)).ok());
}

TEST(PercentDecode, DecodesAndReplacesInvalidUtf8) {
  EXPECT_EQ(percent_decode_lossy("a%20b%2Fc"), "a b/c");
  EXPECT_EQ(percent_decode_lossy("%C3%A4"), "\xC3\xA4");
  EXPECT_EQ(percent_decode_lossy("%ff"), "\xEF\xBF\xBD");
  // An escape that is cut short or has no hex digits stays as written instead of failing.
  EXPECT_EQ(percent_decode_lossy("100%"), "100%");
  EXPECT_EQ(percent_decode_lossy("%zz%4"), "%zz%4");
}

TEST(EmbeddedAssets, TheExecutableCarriesTheFrontEndEntryPage) {
  auto table = embedded_assets();
  ASSERT_TRUE(table.ok()) << table.error();
  auto page = (*table)->lookup("/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_NE(page->bytes.find("id=\"app\""), std::string::npos);
}

// The build's packer walks a folder and writes what the table reads.
TEST(AssetPacker, PacksEveryFileOfAFolder) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / fmt::format("kavrin-pack-{}", getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "assets" / "deep");
  // The temporary stream closes at the end of the statement, so each file is complete on disk
  // before the packer runs.
  auto write = [](const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; };
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + random_bytes(100);
  write(dir / "index.html", "<div id=\"app\"></div>");
  write(dir / "app-icon.png", png);
  write(dir / "assets" / "deep" / "a b.js", "1");
  // The output lands inside the folder being packed, yet the table must hold three entries, so the
  // packer may not pack its own output.
  fs::path out = dir / "packed.bin";
  std::string command = fmt::format("node '{}/cmake/pack_assets.mjs' '{}' '{}'", KAVRIN_SOURCE_DIR,
                                    dir.string(), out.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out, std::ios::binary);
  std::string packed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto table = AssetTable::parse(bytes_of(packed));
  ASSERT_TRUE(table.ok()) << table.error();
  EXPECT_EQ(table->size(), 3u);
  // read takes the key exactly as stored, while lookup on the next line takes a request path and
  // decodes its %20.
  EXPECT_EQ(table->read("/app-icon.png"), png);
  EXPECT_EQ(table->lookup("/assets/deep/a%20b.js")->bytes, "1");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kavrin::assets
