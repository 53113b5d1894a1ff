/*
 * Walks the reply frame by frame: one byte of kind, four of length, then the payload. The head
 * sets the column count by which later rows frames are decoded, so it has to come first; rows from
 * all frames gather in one list, and a tail or an error must be last. Broken framing is recorded
 * as a test failure and ends the walk, so the caller gets what was read up to there.
 */
#pragma once
// Reads row frames (models/row_frames.hpp) back as the page does, for tests:
// the head, each row's cells as JSON texts (none: no member; a string sent as
// its own text is quoted here as the JSON form quotes it, an integer sent as
// a varint written in digits), and how the reply ended. Any byte out of place
// fails the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json_text.hpp"
#include "models/json_writer.hpp"
#include "models/row_frames.hpp"

namespace kavrin::testing {

struct ReadFrames {
  Json head;
  std::string head_text;
  std::string tail_text;
  std::vector<std::vector<std::optional<std::string>>> rows;
  // Stays empty unless the reply ended with a tail; `error` likewise marks an ending by an error
  // frame. With neither set, the reply had no closing frame.
  std::optional<Json> tail;
  std::optional<std::string> error;
  size_t row_frames = 0;
  size_t first_frame_rows = 0;
};

inline ReadFrames read_row_frames(std::string_view bytes) {
  ReadFrames out;
  EXPECT_TRUE(bytes.starts_with(kRowFramesMagic));
  size_t p = kRowFramesMagic.size();
  size_t width = 0;
  auto byte = [&](size_t at) { return static_cast<uint8_t>(bytes[at]); };
  while (p < bytes.size()) {
    EXPECT_FALSE(out.tail || out.error) << "bytes after the last frame";
    if (p + 5 > bytes.size()) {
      ADD_FAILURE() << "a frame's head cut short";
      break;
    }
    const char kind = bytes[p];
    // The length is little-endian and leaves out the five bytes of the frame's head: 02 01 00 00
    // means 258.
    const size_t size = byte(p + 1) | byte(p + 2) << 8 | byte(p + 3) << 16 | size_t{byte(p + 4)} << 24;
    p += 5;
    if (p + size > bytes.size()) {
      ADD_FAILURE() << "a frame cut short";
      break;
    }
    const std::string_view payload = bytes.substr(p, size);
    p += size;
    if (kind == 'h') {
      out.head = parse_json(payload).value();
      out.head_text = std::string(payload);
      // While this is still 0, a rows frame would yield rows without cells.
      width = out.head["columns"].size();
    } else if (kind == 'r') {
      ++out.row_frames;
      size_t q = 0;
      // Reads seven bits per byte, lowest first, until a byte below 0x80, and moves `q` past them:
      // AC 02 is 44 + 2 * 128 = 300.
      auto varint = [&] {
        uint64_t n = 0;
        for (unsigned shift = 0;; shift += 7) {
          const auto b = static_cast<uint8_t>(payload[q++]);
          n |= uint64_t{b & 0x7Fu} << shift;
          if (b < 0x80) return n;
        }
      };
      auto u32 = [&](size_t at) {
        uint32_t n = 0;
        for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<uint8_t>(payload[at + i]);
        return n;
      };
      if (!(payload.size() >= 8)) {
        ADD_FAILURE() << "a rows frame without its counts";
        break;
      }
      const uint64_t count = u32(0);
      // The payload holds two counts, then two 32-bit offsets per row, then the lengths block,
      // then the cells. With 2 rows and 6 bytes of lengths, the lengths start at 24 and the cells
      // at 30.
      const size_t lengths_at = 8 + 8 * count;
      const size_t cells_at = lengths_at + u32(4);
      if (!(cells_at <= payload.size())) {
        ADD_FAILURE() << "a rows frame's counts beyond its end";
        break;
      }
      if (out.row_frames == 1) out.first_frame_rows = count;
      q = lengths_at;
      // The lengths of all rows come before the first cell, so they are read in one pass and kept.
      // Where each row's lengths began is noted for the offset check below.
      std::vector<uint64_t> lengths(count * width);
      std::vector<size_t> row_lengths(count);
      for (uint64_t r = 0; r < count; ++r) {
        row_lengths[r] = q;
        for (size_t c = 0; c < width; ++c) lengths[r * width + c] = varint();
      }
      EXPECT_EQ(q, cells_at) << "the lengths' size is not theirs";
      q = cells_at;
      for (uint64_t r = 0; r < count; ++r) {
        // The offsets are only checked, not followed: rows are read in sequence, and each stored
        // offset, counted from its own block's start, must agree with the place reached.
        EXPECT_EQ(lengths_at + u32(8 + 8 * r), row_lengths[r]) << "where row " << r << "'s lengths start";
        EXPECT_EQ(cells_at + u32(12 + 8 * r), q) << "where row " << r << "'s cells start";
        auto& row = out.rows.emplace_back();
        for (size_t c = 0; c < width; ++c) {
          // The low two bits give the form and the rest the length: 21 is form 1 with length 5.
          // For a Digits cell, 5 symbols take (5 + 1) / 2 = 3 bytes.
          const uint64_t v = lengths[r * width + c];
          const auto form = static_cast<CellForm>(v % 4);
          // A Digits cell's length counts its symbols, two to a byte.
          const uint64_t n = form == CellForm::Digits ? (v / 4 + 1) / 2 : v / 4;
          if (v == 0) {
            row.push_back(std::nullopt);
          } else if (form == CellForm::Digits) {
            static constexpr std::string_view kSymbols = "0123456789-: .+T";
            std::string text;
            for (uint64_t i = 0; i < v / 4; ++i) {
              const auto b = static_cast<uint8_t>(payload[q + i / 2]);
              // The high half of a byte comes first, so 0x2A reads as "2-". With an odd number of
              // symbols the last low half is not read.
              text.push_back(kSymbols[i % 2 == 0 ? b >> 4 : b & 0x0F]);
            }
            EXPECT_GE(text.size(), 2u) << "a Digits cell of one symbol";
            JsonWriter quoted(JsonWriter::Style::Compact);
            quoted.string(text);
            row.push_back(quoted.str());
          } else if (form == CellForm::Text) {
            JsonWriter quoted(JsonWriter::Style::Compact);
            quoted.string(payload.substr(q, n));
            row.push_back(quoted.str());
          } else if (form == CellForm::Integer) {
            const size_t end = q + n;
            const uint64_t zigzag = varint();
            EXPECT_EQ(q, end) << "an integer's varint and its length differ";
            // varint() has moved `q` already; it is wound back so that the shared step at the
            // loop's end counts the cell once.
            q = end - n;
            // Zigzag puts the sign in the lowest bit: 4 is 2, and 3 is 1 ^ -1 = -2.
            row.push_back(std::to_string(static_cast<int64_t>(zigzag >> 1) ^ -static_cast<int64_t>(zigzag & 1)));
          } else {
            EXPECT_EQ(form, CellForm::Json) << "a cell of form " << v % 4;
            EXPECT_GT(n, 0u) << "a JSON cell without a text";
            row.push_back(std::string(payload.substr(q, n)));
          }
          q += n;
        }
      }
      // Together with the check after the lengths, this proves that no byte of the payload is left
      // over.
      EXPECT_EQ(q, payload.size()) << "the cells and their lengths differ";
    } else if (kind == 't') {
      out.tail = parse_json(payload).value();
      out.tail_text = std::string(payload);
    } else if (kind == 'e') {
      out.error = std::string(payload);
    } else {
      ADD_FAILURE() << "a frame of kind " << int(kind);
      break;
    }
  }
  return out;
}

}  // namespace kavrin::testing
