#pragma once
// The assistant's shared state for the built-in model (the loaded model, the
// path it came from, the cancel flag) and the request that uses it.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ai/builtin_inference.hpp"
#include "ai/event_sink.hpp"
#include "ai/model_reply.hpp"
#include "common/result.hpp"

namespace kavrin::ai {

template <class T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

struct BuiltinModelSlot {
  std::shared_ptr<Guarded<std::unique_ptr<BuiltinInference>>> builtin_model =
      std::make_shared<Guarded<std::unique_ptr<BuiltinInference>>>();
  std::shared_ptr<Guarded<std::optional<std::string>>> loaded_model_path =
      std::make_shared<Guarded<std::optional<std::string>>>();
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
};

// home/.kavrinex/models, or nullopt when no home folder is known.
std::optional<std::filesystem::path> builtin_models_folder();

// Answers `prompt` with the model file `model_name` (default "model.gguf") of
// the user's models folder, loading it when another file (or none) is loaded,
// or when the file at that path changed since it was loaded.
Result<ModelReply> call_builtin(const BuiltinModelSlot& slot, const EventSink& events, std::string_view prompt,
                                const std::optional<std::string>& model_name);

// The same over a given models folder.
Result<ModelReply> call_builtin_in(const BuiltinModelSlot& slot, const std::filesystem::path& models_folder,
                                   const EventSink& events, std::string_view prompt,
                                   const std::optional<std::string>& model_name);

}  // namespace kavrin::ai
