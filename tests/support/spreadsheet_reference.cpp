/*
 * Gets reference answers from a Python script through files: the arguments go in on the command
 * line, the answer comes back as JSON in the given folder. python_csv adds a manifest file on top
 * of this and turns the script's answers into typed results. Both need the folder to exist and be
 * writable.
 */
#include "support/spreadsheet_reference.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "source_dir.hpp"
#include "support/subprocess.hpp"

namespace kavrin::testing {

nlohmann::json spreadsheet_reference(const std::string& command, std::vector<std::string> arguments,
                                     const std::filesystem::path& dir) {
  // The name depends on the command alone, so a second run of the same command in one folder
  // reuses this path.
  const std::string answer = (dir / ("reference-" + command + ".json")).string();
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(KAVRIN_SOURCE_DIR) + "/tests/platform/spreadsheet_reference.py", command};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The script gets the answer path as its last argument, after the caller's own.
  argv.push_back(answer);
  auto run = run_command(argv);
  if (run.exit_code != 0) {
    ADD_FAILURE() << "the reference readers failed (python3-openpyxl, python3-xlsxwriter, python3-odf installed?): "
                  << run.output;
    return nullptr;
  }
  std::ifstream in(answer);
  // Parsing throws when the answer is absent or is not valid JSON, even though the script exited
  // with 0.
  return nlohmann::json::parse(in);
}

std::vector<PythonCsv> python_csv(const std::vector<CsvFile>& files, const std::filesystem::path& dir) {
  nlohmann::json manifest = nlohmann::json::array();
  for (const auto& file : files) {
    manifest.push_back({{"path", file.path.string()}, {"delimiter", std::string(1, file.delimiter)}});
  }
  const auto manifest_path = dir / "csv-manifest.json";
  // The temporary stream closes at the end of this statement, so the manifest is complete on disk
  // before the script starts.
  std::ofstream(manifest_path) << manifest.dump();
  auto answers = spreadsheet_reference("csv", {manifest_path.string()}, dir);
  std::vector<PythonCsv> out;
  // A failed run gives null, which ends here as an empty list; check the size before indexing by
  // file.
  if (!answers.is_array()) return out;
  for (const auto& answer : answers) {
    PythonCsv read;
    if (answer.contains("records")) read.records = answer["records"].get<std::vector<std::vector<std::string>>>();
    else read.error = answer.value("error", "");
    out.push_back(std::move(read));
  }
  return out;
}

}  // namespace kavrin::testing
