#pragma once
// The usual readers of the files our spreadsheet and CSV readers take
// (Python's csv module, openpyxl, python3-odf), run through
// tests/platform/spreadsheet_reference.py, for tests that compare the two.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavrin::testing {

// Runs the script's `command` with `arguments` and an answer file in `dir`,
// and gives the JSON it wrote there; a failed run fails the test and gives null.
nlohmann::json spreadsheet_reference(const std::string& command, std::vector<std::string> arguments,
                                     const std::filesystem::path& dir);

// How csv.reader (default dialect) reads one file: its records, blank lines
// as empty records, or its error.
struct PythonCsv {
  std::optional<std::vector<std::vector<std::string>>> records;
  std::string error;
};
struct CsvFile {
  std::filesystem::path path;
  char delimiter;
};
std::vector<PythonCsv> python_csv(const std::vector<CsvFile>& files, const std::filesystem::path& dir);

}  // namespace kavrin::testing
