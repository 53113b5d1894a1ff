// Reply bodies of the model services (OpenAI-style, Claude, Gemini, Ollama
// chat and model list) from a server we do not control: a reply or an error
// text, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ai/reply_records.hpp"

using namespace kavrin::ai;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const PromptParts prompts{"system text", "user question"};
  for (auto read : {read_openai_reply, read_claude_reply, read_gemini_reply, read_ollama_reply}) {
    auto reply = read(body, prompts);
    if (!reply.ok() && reply.error().empty()) __builtin_trap();
  }
  (void)read_ollama_tags(body);
  return 0;
}
