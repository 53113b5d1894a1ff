#pragma once
// Percent-encoding of a text for a URL: connection URLs and window routes.

#include <string>
#include <string_view>

namespace kavrin {

// Every byte of the UTF-8 text but ASCII letters, digits and "-", ".", "_",
// "~" becomes "%XX" (upper-case hexadecimal); a blank is "%20", never "+".
std::string percent_encode(std::string_view text);

}  // namespace kavrin
