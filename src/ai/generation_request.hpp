#pragma once
// What a generation request gathers before the model is asked: the settings
// read afresh, the saved connection's dialect, its schema listing (from the
// schema cache, or fetched from the open connection and stored back) narrowed
// to a database and schema, and the exclusion patterns.

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "models/records.hpp"

namespace kavrin {
class SettingsManager;
class ConfigManager;
class SchemaCacheManager;
class DbManager;
}  // namespace kavrin

namespace kavrin::ai {

struct GenerationInput {
  AppSettings settings;
  std::string dialect;
  std::string listing;  // compact JSON array of DbObject
  std::vector<std::string> exclude_patterns;
};

struct GenerationManagers {
  const SettingsManager& settings;
  const ConfigManager& configs;
  const SchemaCacheManager& schema_cache;
  DbManager& db;
};

Result<GenerationInput> prepare_generation(const GenerationManagers& managers, const std::string& connection_id,
                                           const std::optional<std::string>& database,
                                           const std::optional<std::string>& schema);

}  // namespace kavrin::ai
