#pragma once
// What the text saved from a view's editor is: a statement that defines the view, a bare query
// that becomes its definition, or something else, which must not run under the name of a view save.

#include <cstddef>
#include <string_view>

#include "models/records.hpp"

namespace kavrin {

struct ViewSource {
  enum class Kind {
    Query,        // SELECT, WITH, VALUES, TABLE or a parenthesised query: the view's new body
    CreateView,   // CREATE [OR REPLACE | OR ALTER] [ALGORITHM, DEFINER, SQL SECURITY, TEMP, RECURSIVE] VIEW
    AlterView,    // ALTER [ALGORITHM, DEFINER, SQL SECURITY] VIEW
    CreateOther,  // CREATE of anything else: a table, a procedure, a materialized view
    Other,        // any other statement, or none
  };
  Kind kind = Kind::Other;
  size_t create_at = 0;   // CreateView: where its CREATE keyword stands in the text
  bool replaces = false;  // CreateView: CREATE OR REPLACE, or CREATE OR ALTER
};

// Reads the first statement's opening words, past blanks and comments as `dialect` writes them
// (MySQL's "#" and "-- " comments; its /*! ... */ comments hold code and are read as code).
ViewSource read_view_source(std::string_view text, DbType dialect);

inline constexpr std::string_view kNotAViewDefinition =
    "Only a view definition can be saved here: a CREATE VIEW or ALTER VIEW statement, or a query (SELECT, WITH "
    "or VALUES) that becomes the view's definition.";

}  // namespace kavrin
