/*
 * Gathers what a generation needs into one GenerationInput, stopping at the first step that fails.
 * Settings come first because their cache lifetime decides whether a stored schema listing still
 * serves. The saved connection is then found by id, and its listing is taken from the cache or
 * fetched and stored. Database and schema filters apply only to the copy handed back, so the cache
 * keeps the full listing.
 */
#include "ai/generation_request.hpp"

#include "ai/prompt_parts.hpp"
#include "db/schema_cache_manager.hpp"
#include "db_manager/db_manager.hpp"
#include "workspace/config_manager.hpp"
#include "workspace/settings_manager.hpp"

namespace kavrin::ai {
namespace {

// The cloud key leaves the credential store only for a request that sends it.
Result<AppSettings> settings_for_request(const SettingsManager& settings) {
  // The mode is read from a load without the secret, so other modes return before the full load is
  // needed.
  AppSettings plain = settings.load_settings_without_secret();
  if (plain.ai_mode != "cloud") return plain;
  return settings.load_settings();
}

// A missing field never equals a wanted value, not even an empty one.
bool field_equals(const std::optional<std::string>& field, const std::string& wanted) {
  return field.has_value() && *field == wanted;
}

}  // namespace

Result<GenerationInput> prepare_generation(const GenerationManagers& managers, const std::string& connection_id,
                                           const std::optional<std::string>& database,
                                           const std::optional<std::string>& schema) {
  GenerationInput input;
  KAVRIN_TRY(settings, settings_for_request(managers.settings));
  input.settings = std::move(settings);
  KAVRIN_TRY(data_folder, managers.settings.get_app_data_path());
  KAVRIN_TRY(connections, managers.configs.load_connections(data_folder));
  const ConnectionConfig* connection = nullptr;
  for (const auto& c : connections) {
    // Pointing into `connections` is fine because that vector outlives every use of the pointer.
    if (c.id == connection_id) {
      connection = &c;
      break;
    }
  }
  if (!connection) return make_error("Connection " + connection_id + " not found");
  input.dialect = std::string(db_type_display_name(connection->db_type));

  KAVRIN_TRY(cached, managers.schema_cache.get_cache(connection_id, input.settings.schema_cache_ttl));
  std::string listing;
  if (cached) {
    listing = std::move(*cached);
  } else {
    KAVRIN_TRY(objects, managers.db.get_objects(connection_id));
    listing = to_json_compact(objects);
    // Stored before narrowing, so a later request for another database or schema can use the same
    // entry. A failed store ends the request.
    KAVRIN_CHECK(managers.schema_cache.set_cache(connection_id, listing));
  }

  auto parsed = from_json_text<std::vector<DbObject>>(listing);
  std::vector<DbObject> narrowed;
  // A listing that does not parse leaves `narrowed` empty, and the result is then "[]".
  if (parsed.ok()) {
    for (DbObject& object : parsed.value()) {
      // An absent filter lets every object through; a given one also drops objects that have no
      // catalog, and the next line treats schemas the same way.
      if (database && !field_equals(object.catalog, *database)) continue;
      if (schema && !field_equals(object.schema, *schema)) continue;
      narrowed.push_back(std::move(object));
    }
  }
  input.listing = to_json_compact(narrowed);
  // The patterns are only split here; the listing above still contains the tables they match.
  input.exclude_patterns = split_exclude_patterns(input.settings.ai_exclude_patterns.value_or(""));
  return input;
}

}  // namespace kavrin::ai
