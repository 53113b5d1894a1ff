#pragma once
// Connection URLs, with their user and password percent-encoded.

#include <string>
#include <string_view>

#include "common/percent_encoding.hpp"
#include "models/records.hpp"

namespace kavrin {

// "mysql://u:p@h:3306/db", "postgres://...", "sqlite:{path}"; "" for the
// kinds without a URL.
std::string build_url(const ConnectionConfig& config);

}  // namespace kavrin
