#pragma once
// What the result grid sends to update_row and insert_row for a text typed into
// a cell, and the text a user types to get a value the grid shows: the rules of
// the page's grid model (valueFromText, numberFromText, plainText in
// frontend/src/components/grid/gridModel.ts), written again here so that the
// core's edit tests start from what the page sends. The value comes back as the
// core's IPC reader reads the page's JSON text, digits and all.

#include <string>
#include <string_view>

#include "models/json_writer.hpp"

namespace kavrin::testing {

// The value the grid sends for `typed` in a column whose type the result names `column_type`.
Json grid_sends(std::string_view typed, std::string_view column_type);

// The text that shows a cell's value in the editor: a number as the page writes
// it, a document as compact JSON, a text as it is.
std::string typed_text(const Json& shown);

// The text without the white space JavaScript's trim() removes, as the page
// reads a number typed into a number input.
std::string_view js_trim(std::string_view s);

// The SQL literal of the value a user means by `typed` in a SQLite column
// whose result type is `type`, where the grid sends it as `sent`: a number the
// grid sends as a number, a flag's word, an infinity's word in a numeric
// column, hex in a column that holds bytes; anything else is the text.
std::string sqlite_meant_literal(std::string_view type, const std::string& typed, const Json& sent);

// A double as JavaScript's String(n) writes it (the shortest digits that read
// back, an exponent outside 1e-7 to 1e21).
std::string js_number_text(double n);

}  // namespace kavrin::testing
