#pragma once
// Export requests as the export tests make them: a table of the open
// connection "c".

#include <string>

#include "models/records.hpp"

namespace kavrin::testing {

inline ExportConfig table_export(const std::string& table, const std::string& format, const std::string& path) {
  ExportConfig e;
  e.connection_id = "c";
  e.source_type = "table";
  e.source_name = table;
  e.output_format = format;
  e.output_path = path;
  return e;
}

}  // namespace kavrin::testing
