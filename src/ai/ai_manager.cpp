/*
 * Turns a question and a JSON schema listing into SQL by way of a cloud, Ollama or built-in model,
 * and looks after the folder of the built-in models. generate_sql filters the listing, builds the
 * prompts, hands them to call_backend and cleans the reply. The methods are const, yet they share
 * the HTTP client and the cancel flag, which generate_sql clears at its start and cancel() sets
 * while a generation runs.
 */
#include "ai/ai_manager.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include "ai/prompt_parts.hpp"
#include "common/env_setting.hpp"
#include "common/text.hpp"

namespace kavrin::ai {
namespace {

// A listing that does not parse counts as an empty one, so the generation goes on with no tables
// instead of failing.
std::vector<DbObject> parse_listing(std::string_view listing) {
  auto parsed = from_json_text<std::vector<DbObject>>(listing);
  return parsed.ok() ? std::move(parsed).value() : std::vector<DbObject>{};
}

// On Linux a refused access reads "Permission denied (os error 13)".
std::string io_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// d_type spares a system call per entry, but some file systems report DT_UNKNOWN and need the
// lookup. lstat does not follow links, so a link to a model file is refused on both paths.
bool is_regular_entry(const std::filesystem::path& folder, const dirent& entry) {
  if (entry.d_type == DT_REG) return true;
  if (entry.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return lstat((folder / entry.d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::chrono::milliseconds standard_answer_timeout() {
  return milliseconds_from_env("KAVRIN_AI_ANSWER_LIMIT_MS", std::chrono::minutes(5));
}

// An unset models_folder stays unset here; models_folder() works out the default on each call.
AiManager::AiManager(Options options)
    : http_client(std::make_shared<http::HttpClient>(http::HttpClient::Options{.answer_timeout = options.answer_timeout})),
      origins_(std::move(options.origins)),
      models_folder_(std::move(options.models_folder)) {}

Result<AiSqlResult> AiManager::generate_sql(const EventSink& events, const AppSettings& settings,
                                            std::string_view listing, std::string_view dialect,
                                            std::string_view question, const std::optional<std::string>& model_name,
                                            const std::vector<std::string>& exclude_patterns) const {
  // Clears a cancel left from an earlier run, which would otherwise stop this built-in generation
  // at its first check.
  builtin.cancel_flag->store(false, std::memory_order_release);
  const std::string mode = settings.ai_mode.value_or("integrated");

  std::vector<DbObject> kept;
  for (DbObject& object : parse_listing(listing)) {
    if (object.object_type != "table" && object.object_type != "view") continue;
    if (is_excluded(object.name, exclude_patterns)) continue;
    kept.push_back(std::move(object));
  }
  AiSqlResult result;
  // Counted after the filter and with views: four tables, one view and two indexes with one table
  // excluded give 4.
  result.table_count = static_cast<uint32_t>(kept.size());
  const PromptParts prompts = build_prompt_parts(dialect, compact_schema(kept), question);

  // The name comes from the request or the settings, not from the reply. An unknown mode leaves it
  // empty and is turned down by call_backend.
  if (mode == "builtin") {
    result.model = model_name.value_or("model.gguf");
  } else if (mode == "cloud") {
    result.model = settings.cloud_model.value_or("");
  } else if (mode == "integrated") {
    result.model = settings.ollama_model.value_or(std::string(kDefaultOllamaModel));
  }

  // Only the back-end call is timed, on a clock that changes to the system time cannot move.
  const auto started = std::chrono::steady_clock::now();
  KAVRIN_TRY(reply, call_backend(mode, events, settings, prompts, model_name));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  result.time_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  result.sql = clean_sql(reply.text);
  result.tokens_in = reply.tokens_in;
  result.tokens_out = reply.tokens_out;
  return result;
}

// The models folder is looked up for the built-in mode alone, so cloud and Ollama work without a
// home directory. Only call_builtin_in is given the slot with the cancel flag.
Result<ModelReply> AiManager::call_backend(std::string_view mode, const EventSink& events,
                                           const AppSettings& settings, const PromptParts& prompts,
                                           const std::optional<std::string>& model_name) const {
  if (mode == "cloud") return call_cloud(*http_client, origins_, settings, prompts);
  if (mode == "integrated") return call_ollama(*http_client, settings, prompts);
  if (mode == "builtin") {
    KAVRIN_TRY(folder, models_folder());
    return call_builtin_in(builtin, folder, events, chatml_prompt(prompts), model_name);
  }
  return make_error("AI mode '" + std::string(mode) + "' not supported");
}

void AiManager::cancel() const { builtin.cancel_flag->store(true, std::memory_order_release); }

// Only names the folder; it may not exist yet.
Result<std::filesystem::path> AiManager::models_folder() const {
  if (models_folder_) return *models_folder_;
  auto folder = builtin_models_folder();
  if (!folder) return make_error("Could not find home directory");
  return *folder;
}

// A folder that is missing or cannot be opened gives an empty list, not an error. The ending is
// matched by case, so "a.GGUF" is left out.
Result<std::vector<std::string>> AiManager::list_local_models() const {
  KAVRIN_TRY(folder, models_folder());
  std::vector<std::string> names;
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return names;  // not created here
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!is_regular_entry(folder, *entry)) continue;  // links and folders are left out
    if (name.ends_with(".gguf")) names.push_back(text::lossy_utf8(name));
  }
  closedir(dir);
  return names;
}

Result<std::filesystem::path> AiManager::get_models_directory() const {
  KAVRIN_TRY(folder, models_folder());
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) {
    std::error_code ec;
    // Creates missing parents too, and the error_code form reports a failure without throwing.
    std::filesystem::create_directories(folder, ec);
    if (ec) return make_error(io_error_text(ec));
  }
  return folder;
}

}  // namespace kavrin::ai
