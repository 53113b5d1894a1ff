#pragma once
// A small byte-level tokenizer.json for tests: the 256 byte tokens (ids 0-255
// in byte order), a few merges, and added tokens 300 <|endoftext|>,
// 301 <|im_start|>, 302 <|im_end|>, 303 <L> (lstrip), 304 <R> (rstrip),
// 305 <W> (single word, not special).

#include <string>

#include <nlohmann/json.hpp>

namespace kavrin::testing {

// The character the byte-level scheme uses for byte `b`, as UTF-8.
std::string byte_char(int b);
nlohmann::ordered_json small_tokenizer(bool merges_as_strings = false);

}  // namespace kavrin::testing
