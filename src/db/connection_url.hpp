#pragma once
// Connection URLs and the percent-encoding of their user and password.

#include <string>
#include <string_view>

#include "models/records.hpp"

namespace kavrin {

// Every byte but ASCII letters, digits and "-", ".", "_", "~" becomes "%XX".
std::string percent_encode(std::string_view text);

// "mysql://u:p@h:3306/db", "postgres://...", "sqlite:{path}"; "" for the
// kinds without a URL.
std::string build_url(const ConnectionConfig& config);

}  // namespace kavrin
