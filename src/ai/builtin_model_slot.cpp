#include "ai/builtin_model_slot.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/text.hpp"
#include "platform/llm/mapped_file.hpp"

namespace kavrin::ai {
namespace {

// The name must stay a single file inside the models folder.
bool acceptable_model_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::optional<std::filesystem::path> builtin_models_folder() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty()) return std::nullopt;
  return std::filesystem::path(home) / ".kavrinex" / "models";
}

Result<ModelReply> call_builtin(const BuiltinModelSlot& slot, const EventSink& events, std::string_view prompt,
                                const std::optional<std::string>& model_name) {
  auto folder = builtin_models_folder();
  if (!folder) return make_error("Could not find home directory");
  return call_builtin_in(slot, *folder, events, prompt, model_name);
}

Result<ModelReply> call_builtin_in(const BuiltinModelSlot& slot, const std::filesystem::path& models_folder,
                                   const EventSink& events, std::string_view prompt,
                                   const std::optional<std::string>& model_name) {
  // The pages send an empty name in built-in mode when the models folder
  // holds no model file: the user has to install one first.
  if (model_name && model_name->empty()) {
    const std::string folder_text = text::lossy_utf8(models_folder.string());
    return make_error("No model is installed for the built-in AI. Put a .gguf model file and its tokenizer.json into the models folder, " +
                      folder_text +
                      ", then open the AI tab again and choose the model. \"Open Models Folder\" under Settings > AI Assistant opens that folder.");
  }
  const std::string name = model_name.value_or("model.gguf");
  if (!acceptable_model_name(name))
    return make_error("Invalid model file name: it must name a file directly inside the models folder");
  const std::filesystem::path model_file = models_folder / name;
  const std::string path_text = text::lossy_utf8(model_file.string());
  struct stat st {};
  if (stat(model_file.c_str(), &st) != 0) return make_error("Model file not found: " + path_text);

  // Model first, then path; the destructors release them in the opposite order.
  std::unique_lock model_lock(slot.builtin_model->mutex);
  std::unique_lock path_lock(slot.loaded_model_path->mutex);
  std::unique_ptr<BuiltinInference>& model = slot.builtin_model->value;
  std::optional<std::string>& loaded_path = slot.loaded_model_path->value;
  // The same path may hold another file by now (copied over the loaded one,
  // or renamed into place): the identity tells, and a changed file is read again.
  const std::optional<llm::FileIdentity> current = llm::file_identity(model_file.string());
  if (!current) return make_error("Model file not found: " + path_text);
  if (!model || !loaded_path || *loaded_path != path_text || !(model->file_identity() == *current)) {
    emit_text(events, "ai-progress", "Loading local model " + name + " (this may take a moment)...");
    KAVRIN_TRY(loaded, BuiltinInference::create(model_file.string()));
    model = std::move(loaded);  // the previous model goes only now
    loaded_path = path_text;
    emit_text(events, "ai-progress", "Model loaded.");
  }
  return model->generate(prompt, events, *slot.cancel_flag, kBuiltinTokenLimit);
}

}  // namespace kavrin::ai
