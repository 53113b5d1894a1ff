/*
 * Compiles a UTF-8 pattern with Oniguruma and lists the byte ranges it matches in a text.
 * Compiling first sets the library up, once per process, then hands the pattern to a shared
 * holder, so copies of a regex use one pattern, freed with the last of them. Library failures come
 * back as error results with Oniguruma's own message.
 */
#include "platform/llm/onig_regex.hpp"

#include <oniguruma.h>

#include <mutex>

namespace kavrin::llm {
namespace {

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  int n = info ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
}

void initialise_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

}  // namespace

struct OnigRegex::Holder {
  regex_t* regex = nullptr;
  ~Holder() {
    if (regex) onig_free(regex);
  }
};

Result<OnigRegex> OnigRegex::compile(const std::string& pattern) {
  initialise_once();
  auto holder = std::make_shared<Holder>();
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&holder->regex, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                    ONIG_SYNTAX_ONIGURUMA, &info);
  if (rc != ONIG_NORMAL) {
    // The holder frees a pointer that is not null, so none may remain after a failed compile.
    holder->regex = nullptr;
    return make_error("invalid regular expression: " + onig_message(rc, &info));
  }
  OnigRegex out;
  out.regex_ = std::move(holder);
  return out;
}

Result<std::vector<std::pair<size_t, size_t>>> OnigRegex::find_all(std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> out;
  OnigRegion* region = onig_region_new();
  const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = start + text.size();
  size_t pos = 0;
  // The position just past the text is searched too; a match there is empty and moves pos beyond
  // the size, which ends the loop.
  while (pos <= text.size()) {
    // The whole text is passed with a later start, not a substring, so look-behind and anchors
    // still see what precedes pos.
    int r = onig_search(regex_->regex, start, end, start + pos, end, region, ONIG_OPTION_NONE);
    if (r == ONIG_MISMATCH) break;
    if (r < 0) {
      onig_region_free(region, 1);
      return make_error("regular expression failed: " + onig_message(r, nullptr));
    }
    size_t b = static_cast<size_t>(region->beg[0]), e = static_cast<size_t>(region->end[0]);
    if (e > b) {
      out.emplace_back(b, e);
      pos = e;
    } else {
      // An empty match yields nothing; step over one character.
      pos = b + 1;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
  }
  onig_region_free(region, 1);
  return out;
}

}  // namespace kavrin::llm
