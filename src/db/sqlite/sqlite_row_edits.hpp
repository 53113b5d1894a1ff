#pragma once

#include <optional>
#include <string>

#include "models/json_writer.hpp"

namespace kavrin::db::sqlite {

inline constexpr std::string_view kUpdateWithoutKey =
    "The row has no primary key values: an UPDATE without a WHERE clause is never sent.";

// The text a JSON value is bound as: null gives none (SQL NULL), a string its
// text, anything else its compact JSON text (42 -> "42", true -> "true").
std::optional<std::string> val_to_opt_string(const Json& value);

}  // namespace kavrin::db::sqlite
