#pragma once
// The assistant's one shared state: the HTTP client of every cloud and Ollama
// request, the built-in model with its path and the cancel flag. A
// generation turns a question and a schema listing into one SQL statement
// through the back end the `aiMode` setting names.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/builtin_model_slot.hpp"
#include "ai/chat_clients.hpp"
#include "ai/event_sink.hpp"
#include "common/result.hpp"
#include "models/design_records.hpp"
#include "models/records.hpp"
#include "platform/http/http_client.hpp"

namespace kavrin::ai {

// Five minutes, or KAVRIN_AI_ANSWER_LIMIT_MS.
std::chrono::milliseconds standard_answer_timeout();

class AiManager {
 public:
  struct Options {
    CloudOrigins origins = CloudOrigins::product();
    // The folder of the built-in models; home/.kavrinex/models when unset.
    std::optional<std::filesystem::path> models_folder;
    // How long a cloud or Ollama request may go without a byte of answer: a
    // slow local model writes nothing until it has thought the whole answer.
    std::chrono::milliseconds answer_timeout = standard_answer_timeout();
  };

  AiManager() : AiManager(Options{}) {}
  explicit AiManager(Options options);

  // The steps after the preparation: prompts, the back end, the cleaned answer.
  Result<AiSqlResult> generate_sql(const EventSink& events, const AppSettings& settings, std::string_view listing,
                                   std::string_view dialect, std::string_view question,
                                   const std::optional<std::string>& model_name,
                                   const std::vector<std::string>& exclude_patterns) const;

  // Asks a running built-in generation to stop at its next check.
  void cancel() const;

  // The .gguf files of the models folder (regular files only), in listing order.
  Result<std::vector<std::string>> list_local_models() const;
  // The models folder, created when missing.
  Result<std::filesystem::path> get_models_directory() const;

  // The configured models folder, or home/.kavrinex/models.
  Result<std::filesystem::path> models_folder() const;

  const std::shared_ptr<http::HttpClient> http_client;
  const BuiltinModelSlot builtin;  // builtin_model, loaded_model_path, cancel_flag

 private:
  Result<ModelReply> call_backend(std::string_view mode, const EventSink& events, const AppSettings& settings,
                                  const PromptParts& prompts, const std::optional<std::string>& model_name) const;

  CloudOrigins origins_;
  std::optional<std::filesystem::path> models_folder_;
};

}  // namespace kavrin::ai
