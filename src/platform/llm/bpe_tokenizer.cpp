/*
 * Turns text into token ids and back with a byte-pair-encoding model read from a tokenizer JSON
 * file. Loading fills one Impl, which is not changed afterwards except for its locked word cache.
 * Encoding cuts out the added tokens that match raw text, normalizes the rest, cuts out those that
 * match normalized text, splits what remains into words and merges each word's characters into
 * tokens. Decoding looks up the text of each id and, with a byte-level decoder, maps its
 * characters back to bytes. Parts of the file that are not supported fail the load, as ignoring
 * them would give different ids.
 */
#include "platform/llm/bpe_tokenizer.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <queue>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "common/text.hpp"
#include "platform/llm/onig_regex.hpp"
#include "platform/llm/tokenizer_json_scan.hpp"

namespace kavrin::llm {
namespace {

using Json = nlohmann::json;

// The pattern the byte-level pre-tokenizer splits with when asked to.
constexpr const char* kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
// Counted in words, not bytes; bpe() empties the whole cache when it is reached.
constexpr size_t kCacheLimit = 20000;

// Gives each byte value a visible character, so that vocabulary entries are readable text.
// Printable bytes keep their own code point; the 68 others take 256 upwards in byte order. The
// space, byte 32, has 32 such bytes before it and becomes U+0120, "Ġ".
struct ByteMap {
  std::string byte_text[256];                     // UTF-8 of the character standing for each byte
  std::unordered_map<char32_t, uint8_t> to_byte;  // and back
  ByteMap() {
    int next = 0;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      char32_t cp = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + next++);
      // The append macro checks no bounds; the highest code point here is 256 + 67 = 323, which
      // takes two bytes.
      char buf[4];
      int32_t len = 0;
      U8_APPEND_UNSAFE(buf, len, cp);
      byte_text[b].assign(buf, static_cast<size_t>(len));
      to_byte[cp] = static_cast<uint8_t>(b);
    }
  }
};

const ByteMap& byte_map() {
  // Built at the first call; the language makes that safe when several threads arrive together.
  static const ByteMap map;
  return map;
}

// Code point at byte `i` of valid UTF-8 (advances `i`).
char32_t next_cp(std::string_view s, size_t& i) {
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(pos);
  // ICU reports a broken sequence as a negative value but still moves the position, so loops over
  // a text come to an end.
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

// The text must not be empty. Steps back over continuation bytes (10xxxxxx) to the start of the
// last character.
char32_t last_cp(std::string_view s) {
  size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return next_cp(s, start);
}

// Decides where a single_word token may end: "é", "7", "½" and "_" count as parts of a word, "-"
// does not.
bool is_word_char(char32_t c) {
  if (c == '_' || u_isUAlphabetic(static_cast<UChar32>(c))) return true;
  int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_space(char32_t c) { return text::is_unicode_space(c); }

enum class NormalForm { NFC, NFD, NFKC, NFKD };

Result<std::string> normalize(NormalForm form, std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  // The instances belong to ICU and are shared, so nothing here frees them.
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case NormalForm::NFC: n = icu::Normalizer2::getNFCInstance(status); break;
    case NormalForm::NFD: n = icu::Normalizer2::getNFDInstance(status); break;
    case NormalForm::NFKC: n = icu::Normalizer2::getNFKCInstance(status); break;
    case NormalForm::NFKD: n = icu::Normalizer2::getNFKDInstance(status); break;
  }
  if (U_FAILURE(status)) return make_error(std::string("Unicode normalization is unavailable: ") + u_errorName(status));
  // ICU normalizes UTF-16, hence the way there and back. NFC, for example, joins "e" and U+0301
  // into "é".
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString out = n->normalize(u, status);
  if (U_FAILURE(status)) return make_error(std::string("Unicode normalization failed: ") + u_errorName(status));
  std::string result;
  out.toUTF8String(result);
  return result;
}

// Says where a match goes. Splitting "a-b" on "-" gives "a", "-", "b" when Isolated, "a", "b" when
// Removed, "a-", "b" when MergedWithPrevious and "a", "-b" when MergedWithNext.
enum class SplitBehavior { Isolated, Removed, MergedWithPrevious, MergedWithNext };

// One step of either kind: byte_level chooses which fields count. A Split step uses `regex` when
// it is set and `literal` otherwise.
struct PreTokenizer {
  bool byte_level = false;
  // Split
  std::optional<OnigRegex> regex;
  std::string literal;
  SplitBehavior behavior = SplitBehavior::Isolated;
  // ByteLevel
  bool add_prefix_space = false;
  bool use_regex = false;
};

using Range = std::pair<size_t, size_t>;

// Ranges of `s` that the pattern splits it into, by behaviour.
std::vector<Range> split_ranges(std::string_view s, const std::vector<Range>& found, SplitBehavior behavior) {
  // The matches and the gaps between them, in order and covering all of `s`; the flag marks a
  // match. This needs `found` sorted and free of overlaps.
  std::vector<std::pair<Range, bool>> parts;
  size_t last = 0;
  for (const Range& m : found) {
    if (m.first > last) parts.push_back({{last, m.first}, false});
    parts.push_back({m, true});
    last = m.second;
  }
  if (last < s.size()) parts.push_back({{last, s.size()}, false});
  std::vector<Range> out;
  switch (behavior) {
    case SplitBehavior::Isolated:
      for (auto& p : parts) out.push_back(p.first);
      break;
    case SplitBehavior::Removed:
      for (auto& p : parts)
        if (!p.second) out.push_back(p.first);
      break;
    case SplitBehavior::MergedWithPrevious: {
      bool previous_match = false;
      for (auto& p : parts) {
        // A match joins the piece before it only if that piece is not a match itself: "a--b" split
        // on "-" gives "a-", "-", "b".
        if (p.second && !previous_match && !out.empty()) out.back().second = p.first.second;
        else out.push_back(p.first);
        previous_match = p.second;
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      bool previous_match = false;
      // The same rule from the other end, so "a--b" gives "a", "-", "-b"; the pieces are collected
      // backwards and turned round afterwards.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->second && !previous_match && !out.empty()) out.back().first = it->first.first;
        else out.push_back(it->first);
        previous_match = it->second;
      }
      std::reverse(out.begin(), out.end());
      break;
    }
  }
  return out;
}

std::vector<Range> literal_matches(std::string_view s, const std::string& literal) {
  std::vector<Range> out;
  // An empty text would be found at every position without the search moving on.
  if (literal.empty()) return out;
  for (size_t pos = s.find(literal); pos != std::string_view::npos; pos = s.find(literal, pos + literal.size()))
    out.push_back({pos, pos + literal.size()});
  return out;
}

// load_json fills this by position, so the order of the fields, above all of the five flags, must
// match the values listed there.
struct AddedToken {
  uint32_t id;
  std::string content;  // normalized already when `normalized` is set
  std::string original;  // as the file gives it; decoding answers this
  bool single_word, lstrip, rstrip, normalized, special;
};

// Lookups by a view of a text, with no string made for it.
struct TextHash {
  using is_transparent = void;
  // Stored strings are hashed as views too, so a key and a view of the same characters give the
  // same hash.
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// The merges by token pair in one flat table: loading adds some 150 000 of
// them and encoding looks one up for every pair of neighbouring symbols.
class MergeTable {
 public:
  // A lower rank is applied earlier; `merged` is the id of the joined token.
  struct Merge {
    uint32_t rank, merged;
  };

  // Twice the count, rounded up to a power of two as the mask in index_of() needs: 150 000 merges
  // get 524 288 slots, and adding them causes no further rehash.
  void reserve(size_t count) { rehash(std::max<size_t>(16, std::bit_ceil(count * 2))); }
  // The first merge of a pair stays, as the file's order ranks them.
  void add(uint64_t pair, Merge merge) {
    // Keeps the table at most half full, so that index_of() meets a free slot and ends. The first
    // add to an empty table lands here as well.
    if ((size_ + 1) * 2 > slots_.size()) rehash(std::max<size_t>(16, slots_.size() * 2));
    Slot& slot = slots_[index_of(pair)];
    if (slot.merge.rank != kFree) return;
    slot = {pair, merge};
    ++size_;
  }
  const Merge* find(uint64_t pair) const {
    // Without slots the mask and the shift in index_of() would mean nothing.
    if (slots_.empty()) return nullptr;
    const Slot& slot = slots_[index_of(pair)];
    return slot.merge.rank == kFree ? nullptr : &slot.merge;
  }

 private:
  static constexpr uint32_t kFree = UINT32_MAX;  // a rank no file reaches
  struct Slot {
    uint64_t pair;
    Merge merge;
  };

  // The pair's slot, or the free one where it would go (the table is never full).
  size_t index_of(uint64_t pair) const {
    const size_t mask = slots_.size() - 1;
    // The multiplication spreads the ids over the high bits and the shift keeps as many of them as
    // the capacity needs: 16 slots give a shift of 60 and an index from 0 to 15. From there the
    // search goes slot by slot and wraps at the end.
    for (size_t i = (pair * 0x9E3779B97F4A7C15ull) >> shift_;; i = (i + 1) & mask)
      if (slots_[i].merge.rank == kFree || slots_[i].pair == pair) return i;
  }
  void rehash(size_t capacity) {
    // Taken out first, because add() below writes into the new table and counts the entries again
    // from zero.
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{0, {kFree, 0}});
    shift_ = 64 - std::countr_zero(capacity);
    size_ = 0;
    for (const Slot& slot : old)
      if (slot.merge.rank != kFree) add(slot.pair, slot.merge);
  }

  std::vector<Slot> slots_;
  // Set properly by rehash(). Shifting a 64-bit value by 64 is undefined, one more reason why the
  // empty table is handled before index_of().
  int shift_ = 64;
  size_t size_ = 0;
};

struct Segment {
  std::string text;
  std::optional<uint32_t> id;  // set for an added token
};

}  // namespace

struct BpeTokenizer::Impl {
  std::vector<AddedToken> added;
  // Both maps hold positions in `added` rather than pointers, as the vector may move its elements
  // while it grows.
  std::unordered_map<uint32_t, size_t> added_by_id;
  std::unordered_map<std::string, size_t> added_by_content;
  // Lets decode() skip a vocabulary entry whose text is that of a special token even though its id
  // differs.
  std::unordered_set<std::string, TextHash, std::equal_to<>> special_contents;

  // The tables below hold views of these keys. Keys stay where they are when the map grows, but
  // erasing one would leave its view dangling.
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> vocab;
  // Views of vocab's keys by id: ids are dense in practice, so most sit in a
  // plain table; those far past the vocabulary's size go to a map.
  std::vector<std::string_view> token_by_id;  // data() null: no token
  std::unordered_map<uint32_t, std::string_view> far_token_by_id;

  // `token` must view a key of `vocab`. The table's size is fixed by read_model: with 1000 entries
  // it covers ids 0 to 2023, and id 5000 goes to the map.
  void set_token(uint32_t id, std::string_view token) {
    if (id < token_by_id.size())
      token_by_id[id] = token;
    else
      far_token_by_id[id] = token;
  }
  const std::string_view* token_of(uint32_t id) const {
    // An empty token still has a non-null data pointer, so it is not mistaken for a missing one.
    if (id < token_by_id.size()) return token_by_id[id].data() ? &token_by_id[id] : nullptr;
    auto far = far_token_by_id.find(id);
    return far == far_token_by_id.end() ? nullptr : &far->second;
  }
  MergeTable merges;  // (left id << 32 | right id) -> rank and merged id
  // Without it, characters missing from the vocabulary are left out of the result.
  std::optional<uint32_t> unk;
  bool fuse_unk = false;
  bool ignore_merges = false;

  std::vector<NormalForm> normalizers;
  std::vector<PreTokenizer> pre_tokenizers;
  std::vector<uint32_t> prefix_ids, suffix_ids;
  bool has_decoder = false;

  // Needed because bpe() is const yet fills the cache, and one Impl may serve several threads.
  mutable std::mutex cache_mutex;
  mutable std::unordered_map<std::string, std::vector<uint32_t>> cache;

  // Applies the forms in the file's order, each to the result of the one before; with none the
  // text comes back unchanged.
  Result<std::string> normalize_text(std::string s) const {
    for (NormalForm f : normalizers) {
      KAVRIN_TRY(next, normalize(f, s));
      s = std::move(next);
    }
    return s;
  }

  // Splits `s` on the added tokens whose `normalized` flag equals `normalized_pass`.
  std::vector<Segment> split_added(const std::string& s, bool normalized_pass) const {
    std::vector<Segment> out;
    // `start_offset` is the end of what has been put out so far, `i` the place where the next
    // match is tried; they drift apart while plain text is passed over.
    size_t start_offset = 0, i = 0;
    while (i < s.size()) {
      const AddedToken* best = nullptr;
      for (const AddedToken& t : added) {
        if (t.normalized != normalized_pass || t.content.empty()) continue;
        // The longest match wins, and among equals the one listed first: with "ab" and "abc", the
        // text "abcd" gives "abc" and leaves "d".
        if (best && t.content.size() <= best->content.size()) continue;
        if (s.compare(i, t.content.size(), t.content) == 0) best = &t;
      }
      if (!best) {
        // One byte further may be inside a character, but token texts are valid UTF-8 and cannot
        // begin to match there.
        ++i;
        continue;
      }
      size_t start = i, stop = i + best->content.size();
      // Moved before the word check, so a refused match is passed over as a whole; its text stays
      // plain because start_offset is not touched.
      i = stop;
      if (best->single_word) {
        // A single_word token "cat" is taken in "a cat." but not in "cats", where the next
        // character continues the word.
        bool start_ok = start == 0 || !is_word_char(last_cp(std::string_view(s).substr(0, start)));
        size_t probe = stop;
        bool stop_ok = stop == s.size() || !is_word_char(next_cp(s, probe));
        if (!start_ok || !stop_ok) continue;
      }
      if (best->lstrip) {
        // Take in the white space before the token, but not what an earlier match took.
        size_t b = start;
        // Goes back a whole character at a time, since white space may take several bytes in
        // UTF-8.
        while (b > 0) {
          size_t back = b - 1;
          while (back > 0 && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
          size_t probe = back;
          if (!is_space(next_cp(s, probe))) break;
          b = back;
        }
        start = std::max(b, start_offset);
      }
      if (best->rstrip) {
        size_t e = stop;
        while (e < s.size()) {
          size_t probe = e;
          if (!is_space(next_cp(s, probe))) break;
          e = probe;
        }
        stop = e;
        // The search goes on behind the white space taken in, which now belongs to this token.
        i = stop;
      }
      if (start_offset < start) out.push_back({s.substr(start_offset, start - start_offset), std::nullopt});
      out.push_back({s.substr(start, stop - start), best->id});
      start_offset = stop;
    }
    if (start_offset < s.size()) out.push_back({s.substr(start_offset), std::nullopt});
    return out;
  }

  Result<std::vector<std::string>> pre_tokenize(const std::string& s) const {
    // Each step works on the pieces the previous one left, so the order of the steps in the file
    // matters.
    std::vector<std::string> pieces{s};
    for (const PreTokenizer& p : pre_tokenizers) {
      std::vector<std::string> next;
      for (std::string& piece : pieces) {
        if (p.byte_level) {
          // Put in before the split, so that the first word of a text gets the same form as a word
          // after a space.
          if (p.add_prefix_space && piece.rfind(' ', 0) != 0) piece.insert(0, " ");
          std::vector<Range> ranges{{0, piece.size()}};
          if (p.use_regex) {
            // Compiled once for the process; should that fail, the stored error is returned on
            // each use.
            static const Result<OnigRegex> gpt2 = OnigRegex::compile(kByteLevelPattern);
            if (!gpt2.ok()) return make_error(gpt2.error());
            KAVRIN_TRY(found, gpt2->find_all(piece));
            ranges = split_ranges(piece, found, SplitBehavior::Isolated);
          }
          for (const Range& r : ranges) {
            // Works on single bytes, not characters: " hi" becomes "Ġhi", and "é", the bytes C3
            // A9, becomes "Ã©".
            std::string mapped;
            for (size_t k = r.first; k < r.second; ++k) mapped += byte_map().byte_text[static_cast<uint8_t>(piece[k])];
            if (!mapped.empty()) next.push_back(std::move(mapped));
          }
        } else {
          std::vector<Range> found;
          if (p.regex) {
            KAVRIN_TRY(matches, p.regex->find_all(piece));
            found = std::move(matches);
          } else {
            found = literal_matches(piece, p.literal);
          }
          for (const Range& r : split_ranges(piece, found, p.behavior))
            if (r.second > r.first) next.push_back(piece.substr(r.first, r.second - r.first));
        }
      }
      pieces = std::move(next);
    }
    return pieces;
  }

  // Joins neighbouring symbols, best rank first, until no merge applies. With the merges "l o"
  // (rank 0) and "lo w" (rank 1), "low" goes from l, o, w to lo, w and then to low.
  std::vector<uint32_t> bpe(const std::string& word) const {
    {
      // Held for the lookup only. Two threads may then work out the same word at once, which is
      // harmless: both get the same ids and the first entry stays.
      std::lock_guard lock(cache_mutex);
      auto it = cache.find(word);
      if (it != cache.end()) return it->second;
    }
    std::vector<uint32_t> ids;
    auto whole = vocab.find(word);
    // With ignore_merges a word that is itself in the vocabulary is taken whole, without asking
    // whether the merges would reach it.
    if (ignore_merges && whole != vocab.end()) {
      ids.push_back(whole->second);
    } else {
      // A linked list laid over a vector: merging changes links and leaves every position in
      // place, so queued positions stay usable. An index of -1 marks either end.
      struct Symbol {
        uint32_t id;
        int prev, next;
        bool alive;
      };
      std::vector<Symbol> symbols;
      // With fuse_unk, a run of unknown characters gives a single unknown token; the next known
      // character ends the run.
      bool pending_unk = false;
      for (size_t i = 0; i < word.size();) {
        size_t start = i;
        next_cp(word, i);
        auto it = vocab.find(std::string_view(word).substr(start, i - start));
        if (it != vocab.end()) {
          pending_unk = false;
          symbols.push_back({it->second, static_cast<int>(symbols.size()) - 1, static_cast<int>(symbols.size()) + 1, true});
        } else if (unk && !(fuse_unk && pending_unk)) {
          pending_unk = true;
          symbols.push_back({*unk, static_cast<int>(symbols.size()) - 1, static_cast<int>(symbols.size()) + 1, true});
        }
      }
      // Each symbol was linked to a successor in advance; the last one has none.
      if (!symbols.empty()) symbols.back().next = -1;
      // Ordered by rank, then by position, so that of two equal merges the left one is done first.
      // std::greater puts the smallest on top of the queue.
      struct Candidate {
        uint32_t rank;
        int pos;
        uint32_t merged;
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
      };
      std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
      // Queues the merge of a symbol with its right neighbour if there is one; -1 from either end
      // of the list is accepted and does nothing.
      auto consider = [&](int left) {
        if (left < 0) return;
        int right = symbols[static_cast<size_t>(left)].next;
        if (right < 0) return;
        uint64_t key = (uint64_t{symbols[static_cast<size_t>(left)].id} << 32) | symbols[static_cast<size_t>(right)].id;
        if (const MergeTable::Merge* m = merges.find(key)) queue.push({m->rank, left, m->merged});
      };
      // Written as k + 1 < size because size - 1 would wrap round for an empty list.
      for (size_t k = 0; k + 1 < symbols.size(); ++k) consider(static_cast<int>(k));
      while (!queue.empty()) {
        Candidate top = queue.top();
        queue.pop();
        Symbol& left = symbols[static_cast<size_t>(top.pos)];
        // Entries are not removed from the queue when a merge outdates them; they are sorted out
        // here. Once a and b are joined in "abc", the entry waiting for b and c finds b dead.
        if (!left.alive || left.next < 0) continue;
        Symbol& right = symbols[static_cast<size_t>(left.next)];
        uint64_t key = (uint64_t{left.id} << 32) | right.id;
        // The neighbour may have changed since the entry was queued, so the pair is looked up
        // afresh and has to give the same token.
        const MergeTable::Merge* m = merges.find(key);
        if (!m || m->merged != top.merged) continue;  // stale
        // The left symbol becomes the merged one and the right one is unlinked. The references
        // stay valid because consider() adds to the queue, not to `symbols`.
        left.id = top.merged;
        right.alive = false;
        left.next = right.next;
        if (left.next >= 0) symbols[static_cast<size_t>(left.next)].prev = top.pos;
        // Just the two pairs that include the new symbol can have become mergeable: the one before
        // it and the one after it.
        consider(left.prev);
        consider(top.pos);
      }
      // The first symbol is never the right half of a merge, so it is still alive and heads the
      // list.
      for (int k = symbols.empty() ? -1 : 0; k >= 0; k = symbols[static_cast<size_t>(k)].next)
        ids.push_back(symbols[static_cast<size_t>(k)].id);
    }
    std::lock_guard lock(cache_mutex);
    // Dropping everything bounds the memory without keeping track of which words were used last.
    if (cache.size() >= kCacheLimit) cache.clear();
    cache.emplace(word, ids);
    return ids;
  }
};

namespace {

Result<NormalForm> normal_form(const std::string& type) {
  if (type == "NFC") return NormalForm::NFC;
  if (type == "NFD") return NormalForm::NFD;
  if (type == "NFKC") return NormalForm::NFKC;
  if (type == "NFKD") return NormalForm::NFKD;
  return make_error("unsupported normalizer type '" + type + "'");
}

// Flattens nested sequences into one list in the order they apply; null means no normalization. As
// in the other readers, a missing key or a wrong type throws, and load_json turns that into an
// error.
Status read_normalizer(const Json& j, BpeTokenizer::Impl& impl) {
  if (j.is_null()) return {};
  std::string type = j.at("type").get<std::string>();
  if (type == "Sequence") {
    for (const Json& n : j.at("normalizers")) KAVRIN_CHECK(read_normalizer(n, impl));
    return {};
  }
  KAVRIN_TRY(form, normal_form(type));
  impl.normalizers.push_back(form);
  return {};
}

Status read_pre_tokenizer(const Json& j, BpeTokenizer::Impl& impl) {
  if (j.is_null()) return {};
  std::string type = j.at("type").get<std::string>();
  if (type == "Sequence") {
    for (const Json& p : j.at("pretokenizers")) KAVRIN_CHECK(read_pre_tokenizer(p, impl));
    return {};
  }
  PreTokenizer p;
  if (type == "ByteLevel") {
    p.byte_level = true;
    // Both settings count as true when the file leaves them out.
    p.add_prefix_space = j.value("add_prefix_space", true);
    p.use_regex = j.value("use_regex", true);
  } else if (type == "Split") {
    const Json& pattern = j.at("pattern");
    if (pattern.contains("Regex")) {
      KAVRIN_TRY(regex, OnigRegex::compile(pattern.at("Regex").get<std::string>()));
      p.regex = std::move(regex);
    } else if (pattern.contains("String")) {
      p.literal = pattern.at("String").get<std::string>();
    } else {
      return make_error("Split pre-tokenizer without a pattern");
    }
    std::string behavior = j.at("behavior").get<std::string>();
    if (behavior == "Isolated") p.behavior = SplitBehavior::Isolated;
    else if (behavior == "Removed") p.behavior = SplitBehavior::Removed;
    else if (behavior == "MergedWithPrevious") p.behavior = SplitBehavior::MergedWithPrevious;
    else if (behavior == "MergedWithNext") p.behavior = SplitBehavior::MergedWithNext;
    else return make_error("unsupported Split behavior '" + behavior + "'");
    if (j.value("invert", false)) return make_error("inverted Split pre-tokenizers are not supported");
  } else {
    return make_error("unsupported pre-tokenizer type '" + type + "'");
  }
  impl.pre_tokenizers.push_back(std::move(p));
  return {};
}

// Takes the ids that frame a text from the template for a single sequence. Special tokens listed
// before the sequence go to prefix_ids, those after it to suffix_ids, so a template of <s>, A,
// </s> gives one id to each.
Status read_post_processor(const Json& j, BpeTokenizer::Impl& impl) {
  if (j.is_null()) return {};
  std::string type = j.at("type").get<std::string>();
  if (type == "ByteLevel") return {};  // changes offsets only
  if (type == "Sequence") {
    for (const Json& p : j.at("processors")) KAVRIN_CHECK(read_post_processor(p, impl));
    return {};
  }
  if (type != "TemplateProcessing") return make_error("unsupported post-processor type '" + type + "'");
  bool seen_sequence = false;
  for (const Json& item : j.at("single")) {
    if (item.contains("Sequence")) {
      // A template that repeats the sequence or names another one cannot be expressed as a prefix
      // and a suffix.
      if (seen_sequence || item.at("Sequence").at("id").get<std::string>() != "A")
        return make_error("unsupported template in TemplateProcessing");
      seen_sequence = true;
    } else if (item.contains("SpecialToken")) {
      std::string name = item.at("SpecialToken").at("id").get<std::string>();
      const Json& special = j.at("special_tokens").at(name);
      auto& target = seen_sequence ? impl.suffix_ids : impl.prefix_ids;
      for (const Json& id : special.at("ids")) target.push_back(id.get<uint32_t>());
    } else {
      return make_error("unsupported template in TemplateProcessing");
    }
  }
  if (!seen_sequence) return make_error("TemplateProcessing template without the sequence");
  return {};
}

Status read_decoder(const Json& j, BpeTokenizer::Impl& impl) {
  if (j.is_null()) return {};
  std::string type = j.at("type").get<std::string>();
  if (type == "Sequence") {
    for (const Json& d : j.at("decoders")) KAVRIN_CHECK(read_decoder(d, impl));
    return {};
  }
  if (type != "ByteLevel") return make_error("unsupported decoder type '" + type + "'");
  // Without this flag decode() joins the token texts with spaces instead of mapping them back to
  // bytes.
  impl.has_decoder = true;
  return {};
}

// The vocabulary and the merges are most of the file (some 150 000 entries
// each): where the quick scan declines a file they are taken from the parser
// as they come, never built as JSON values.
struct BigParts : TokenizerBigParts {
  // The parser's callback can only keep or drop a value, so a fault is noted here and reported
  // later by read_model.
  std::optional<std::string> error;
};

// Follows the parse and keeps model.vocab and model.merges out of the tree.
class BigPartsFilter {
 public:
  explicit BigPartsFilter(BigParts& parts) : parts_(parts) {}

  // The parser calls this for each event, and a false answer keeps the value out of the tree. What
  // an event means depends on the region, which open() and close() maintain.
  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        open(event == E::array_start);
        return true;
      case E::object_end:
      case E::array_end: {
        // Read before close(), which sets the region back to that of the enclosing container.
        const bool pair = region_ == Region::MergePair;
        if (pair) {
          if (parsed.size() == 2 && parsed[0].is_string() && parsed[1].is_string())
            parts_.merges.emplace_back(parts_.keep(parsed[0].get<std::string>()), parts_.keep(parsed[1].get<std::string>()));
          else
            fail("a merge is not a pair");
        }
        close();
        // A pair has been copied by now and is dropped; the emptied vocab and merges containers
        // stay, as read_model checks their types.
        return !pair;
      }
      case E::key:
        key_ = parsed.get<std::string>();
        // The entries of the vocabulary are not stored: the key says so for its value.
        return region_ != Region::Vocab;
      case E::value:
        if (region_ == Region::Vocab) {
          if (parsed.is_number_unsigned() && parsed.get<uint64_t>() <= UINT32_MAX)
            parts_.vocab.emplace_back(parts_.keep(std::move(key_)), parsed.get<uint32_t>());
          else
            fail("the id of token '" + key_ + "' is not a token id");
          return true;
        }
        if (region_ == Region::Merges) {
          if (parsed.is_string()) {
            std::string_view line = parts_.keep(parsed.get<std::string>());
            size_t space = line.find(' ');
            // Exactly one space is accepted: "a b" is a merge, "ab" and "a b c" are not.
            if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos)
              fail("merge '" + std::string(line) + "' is not two tokens");
            else
              parts_.merges.emplace_back(line.substr(0, space), line.substr(space + 1));
          } else {
            fail("a merge is not a pair");
          }
          return false;
        }
        return true;
    }
    return true;
  }

 private:
  enum class Region { Other, Vocab, Merges, MergePair };
  struct Open {
    bool array;
    Region region;
  };

  void open(bool array) {
    Region region = Region::Other;
    // True inside an object, where key_ names the value being opened; in an array key_ would be
    // left over from earlier.
    const bool keyed = !stack_.empty() && !stack_.back().array;
    // Two open containers are the root and one of its members, so a "vocab" deeper down or under
    // another member is not taken for the model's.
    if (stack_.size() == 2 && keyed && model_open_ && key_ == "vocab" && !array) region = Region::Vocab;
    if (stack_.size() == 2 && keyed && model_open_ && key_ == "merges" && array) region = Region::Merges;
    if (region_ == Region::Merges && array) region = Region::MergePair;
    if (stack_.size() == 1 && keyed && key_ == "model") model_open_ = true;
    else if (stack_.size() == 1) model_open_ = false;
    stack_.push_back({array, region});
    region_ = region;
  }
  void close() {
    if (!stack_.empty()) stack_.pop_back();
    region_ = stack_.empty() ? Region::Other : stack_.back().region;
  }
  void fail(std::string text) {
    // Keeps the first fault met in the file, not those that follow.
    if (!parts_.error) parts_.error = std::move(text);
  }

  BigParts& parts_;
  std::vector<Open> stack_;
  Region region_ = Region::Other;
  bool model_open_ = false;  // the open object at depth 1 is "model"
  std::string key_;
};

// Expects the settings in `j`, with vocab and merges there just as emptied containers, and the
// entries themselves in `parts`. The vocabulary is filled first because the unknown token and the
// merges are looked up in it.
Status read_model(const Json& j, BigParts& parts, BpeTokenizer::Impl& impl) {
  std::string type = j.value("type", std::string("BPE"));
  if (type != "BPE") return make_error("unsupported model type '" + type + "'");
  if (j.contains("dropout") && !j.at("dropout").is_null() && j.at("dropout").get<double>() != 0.0)
    return make_error("BPE dropout is not supported");
  if (j.value("byte_fallback", false)) return make_error("BPE byte fallback is not supported");
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"})
    if (j.contains(key) && !j.at(key).is_null() && !j.at(key).get<std::string>().empty())
      return make_error(std::string("BPE ") + key + " is not supported");
  if (!j.contains("vocab") || !j.contains("merges") || !j.at("vocab").is_object() || !j.at("merges").is_array())
    return make_error("BPE vocab or merges malformed");
  // Comes after the type checks, so a model of another type is reported as such rather than
  // through its odd merges.
  if (parts.error) return make_error(*parts.error);
  // Every well-formed merge was taken out of the tree; what is left is not one.
  if (!j.at("merges").empty()) return make_error("a merge is not a pair");
  impl.vocab.reserve(parts.vocab.size());
  // Sized by the number of entries and not by the highest id, so a single huge id does not call
  // for a huge table.
  impl.token_by_id.assign(parts.vocab.size() + 1024, std::string_view());
  for (const auto& [token, id] : parts.vocab) {
    // If a token is listed twice the later id is used for encoding, while both ids decode to its
    // text: "x" with 5 and then 9 encodes as 9.
    auto it = impl.vocab.find(token);
    if (it == impl.vocab.end())
      it = impl.vocab.emplace(std::string(token), id).first;
    else
      it->second = id;
    // Views the map's own key, because the text in `parts` is gone once load_json returns.
    impl.set_token(id, it->first);
  }
  impl.fuse_unk = j.value("fuse_unk", false);
  impl.ignore_merges = j.value("ignore_merges", false);
  if (j.contains("unk_token") && !j.at("unk_token").is_null()) {
    auto it = impl.vocab.find(j.at("unk_token").get<std::string>());
    if (it == impl.vocab.end()) return make_error("the unknown token is not in the vocabulary");
    impl.unk = it->second;
  }
  impl.merges.reserve(parts.merges.size());
  // The place in the file is the rank; a repeated pair uses up a number, though the table keeps
  // its first entry.
  uint32_t rank = 0;
  std::string joined;
  for (const auto& [a, b] : parts.merges) {
    // One buffer is reused for all joined texts, which saves an allocation for most merges.
    joined.assign(a).append(b);
    auto ia = impl.vocab.find(a), ib = impl.vocab.find(b), im = impl.vocab.find(joined);
    if (ia == impl.vocab.end() || ib == impl.vocab.end() || im == impl.vocab.end())
      return make_error("merge '" + std::string(a) + " " + std::string(b) + "' uses a token missing from the vocabulary");
    impl.merges.add((uint64_t{ia->second} << 32) | ib->second, {rank++, im->second});
  }
  return {};
}

// The file as a tree without its vocabulary and merges, which go to `parts`.
Json parse_without_big_parts(std::string_view json_text, BigParts& parts) {
  if (auto scanned = scan_tokenizer_json(json_text)) {
    // The rest can still be malformed: then the whole text is parsed again, for the parser's own words.
    Json rest = Json::parse(scanned->rest, nullptr, false);
    if (!rest.is_discarded()) {
      // Fills the base part only, so `error` stays unset after a scan that worked.
      static_cast<TokenizerBigParts&>(parts) = std::move(*scanned);
      return rest;
    }
  }
  // The parser holds its own copy of the filter; the results still arrive because the copy refers
  // to the same `parts`.
  return Json::parse(json_text, BigPartsFilter(parts));
}

}  // namespace

Result<BpeTokenizer> BpeTokenizer::load_json(std::string_view json_text) {
  auto impl = std::make_shared<Impl>();
  try {
    BigParts parts;
    Json j = parse_without_big_parts(json_text, parts);
    if (!j.is_object()) return make_error("the tokenizer file is not a JSON object");
    KAVRIN_CHECK(read_model(j.at("model"), parts, *impl));
    // The normalizers have to be read before the added tokens below, whose texts are passed
    // through them.
    KAVRIN_CHECK(read_normalizer(j.value("normalizer", Json()), *impl));
    KAVRIN_CHECK(read_pre_tokenizer(j.value("pre_tokenizer", Json()), *impl));
    KAVRIN_CHECK(read_post_processor(j.value("post_processor", Json()), *impl));
    KAVRIN_CHECK(read_decoder(j.value("decoder", Json()), *impl));
    const Json added = j.value("added_tokens", Json::array());
    if (!added.is_array()) return make_error("added_tokens is not a list");
    for (const Json& t : added) {
      AddedToken a{t.at("id").get<uint32_t>(), t.at("content").get<std::string>(), t.at("content").get<std::string>(),
                   t.value("single_word", false), t.value("lstrip", false), t.value("rstrip", false), false,
                   t.value("special", false)};
      // When the file does not say, ordinary added tokens match normalized text and special ones
      // match the text as written.
      a.normalized = t.value("normalized", !a.special);
      if (a.normalized) {
        KAVRIN_TRY(content, impl->normalize_text(a.content));
        a.content = std::move(content);
      }
      if (a.special) impl->special_contents.insert(t.at("content").get<std::string>());
      // The size before the push is the position the token is about to get.
      impl->added_by_id[a.id] = impl->added.size();
      impl->added_by_content[t.at("content").get<std::string>()] = impl->added.size();
      impl->added.push_back(std::move(a));
    }
  } catch (const Json::exception& e) {
    return make_error(e.what());
  }
  BpeTokenizer out;
  out.impl_ = std::move(impl);
  return out;
}

Result<BpeTokenizer> BpeTokenizer::load_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return make_error("cannot read " + path);
  std::string text;
  f.seekg(0, std::ios::end);
  const std::streamoff size = f.tellg();
  f.seekg(0, std::ios::beg);
  if (size >= 0) {
    text.resize(static_cast<size_t>(size));
    f.read(text.data(), size);
    // Cut to what was really read, in case the file became shorter after its size was taken.
    text.resize(static_cast<size_t>(f.gcount()));
  } else {  // not a plain file: read to its end
    // The failed seek left an error state that would stop all reading.
    f.clear();
    std::stringstream buf;
    buf << f.rdbuf();
    text = buf.str();
  }
  if (f.bad()) return make_error("cannot read " + path);
  return load_json(text);
}

// Added tokens found in the text give their ids whether or not add_special_tokens is set; the flag
// governs the prefix and suffix ids alone.
Result<std::vector<uint32_t>> BpeTokenizer::encode(std::string_view input, bool add_special_tokens) const {
  const Impl& impl = *impl_;
  std::vector<uint32_t> ids;
  if (add_special_tokens) ids = impl.prefix_ids;
  // Invalid UTF-8 becomes U+FFFD before anything looks at it.
  std::string text = text::lossy_utf8(input);
  // This first pass sees the text before normalization, so tokens that must match literally are
  // cut out while they are still unchanged.
  for (Segment& raw : impl.split_added(text, false)) {
    if (raw.id) {
      ids.push_back(*raw.id);
      continue;
    }
    KAVRIN_TRY(normalized, impl.normalize_text(std::move(raw.text)));
    for (Segment& seg : impl.split_added(normalized, true)) {
      if (seg.id) {
        ids.push_back(*seg.id);
        continue;
      }
      KAVRIN_TRY(words, impl.pre_tokenize(seg.text));
      for (const std::string& w : words) {
        std::vector<uint32_t> part = impl.bpe(w);
        ids.insert(ids.end(), part.begin(), part.end());
      }
    }
  }
  if (add_special_tokens) ids.insert(ids.end(), impl.suffix_ids.begin(), impl.suffix_ids.end());
  return ids;
}

// Ids without a token are passed over without an error, so the result may stand for fewer tokens
// than were given.
Result<std::string> BpeTokenizer::decode(const std::vector<uint32_t>& ids, bool skip_special_tokens) const {
  const Impl& impl = *impl_;
  std::vector<std::string_view> tokens;
  for (uint32_t id : ids) {
    // Added tokens come first, so an id found there as well as in the vocabulary gives the text
    // and the special flag of the added token.
    if (auto a = impl.added_by_id.find(id); a != impl.added_by_id.end()) {
      const AddedToken& t = impl.added[a->second];
      if (skip_special_tokens && t.special) continue;
      tokens.push_back(t.original);
    } else if (const std::string_view* v = impl.token_of(id)) {
      if (skip_special_tokens && impl.special_contents.count(*v)) continue;
      tokens.push_back(*v);
    }
  }
  if (!impl.has_decoder) {
    std::string joined;
    for (size_t i = 0; i < tokens.size(); ++i) joined.append(i ? " " : "").append(tokens[i]);
    return joined;
  }
  std::string bytes;
  const auto& to_byte = byte_map().to_byte;
  for (std::string_view token : tokens) {
    std::string mapped;
    bool all = true;
    for (size_t i = 0; i < token.size();) {
      auto it = to_byte.find(next_cp(token, i));
      // A character that stands for no byte, such as the real space in an added token "<a b>",
      // means the token is plain text; it is then appended as it is.
      if (it == to_byte.end()) {
        all = false;
        break;
      }
      mapped.push_back(static_cast<char>(it->second));
    }
    bytes += all ? mapped : token;
  }
  // Done after all tokens are joined, since the bytes of one character may be spread over several
  // tokens and be incomplete in each.
  return text::lossy_utf8(bytes);
}

std::optional<uint32_t> BpeTokenizer::token_to_id(std::string_view token) const {
  std::string key(token);
  // An added token wins over a vocabulary entry with the same text; it is found by the text in the
  // file, not by its normalized form.
  if (auto a = impl_->added_by_content.find(key); a != impl_->added_by_content.end()) return impl_->added[a->second].id;
  if (auto v = impl_->vocab.find(key); v != impl_->vocab.end()) return v->second;
  return std::nullopt;
}

// Goes by the added tokens alone; an id known just to the vocabulary is not special.
bool BpeTokenizer::is_special(uint32_t id) const {
  auto a = impl_->added_by_id.find(id);
  return a != impl_->added_by_id.end() && impl_->added[a->second].special;
}

}  // namespace kavrin::llm
