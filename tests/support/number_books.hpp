#pragma once
// Workbooks of number cells, as the import tests read them: a sheet "Numbers"
// headed t, v, r, x with one number per row in every column, a sheet "More"
// headed t over 0.000001 and 1e21, and a sheet "Flags" headed t, v, r over a
// row of true and a row of false cells. openpyxl writes a number's 16 digits
// into an XLSX, odfpy all 17 into an ODS.

#include <filesystem>
#include <string>
#include <vector>

namespace kavrin::testing {

struct NumberBook {
  std::string path;
  // The cell texts of the column t of "Numbers", as the preview shows them.
  std::vector<std::string> shown;
};

// Both books in `dir`; a failure to write one fails the test that asked.
std::vector<NumberBook> write_number_books(const std::filesystem::path& dir);

}  // namespace kavrin::testing
