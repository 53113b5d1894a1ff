#pragma once
// The reply bodies of the model services read into a model reply: the text
// and the two token counts (the service's own, else an estimate). Bodies
// come from a server we do not control; anything not in the form is an
// error text, never a crash.

#include <string>
#include <vector>

#include "ai/model_reply.hpp"
#include "ai/prompt_parts.hpp"
#include "common/result.hpp"

namespace kavrin::ai {

Result<ModelReply> read_openai_reply(const std::string& body, const PromptParts& prompts);
Result<ModelReply> read_claude_reply(const std::string& body, const PromptParts& prompts);
Result<ModelReply> read_gemini_reply(const std::string& body, const PromptParts& prompts);
Result<ModelReply> read_ollama_reply(const std::string& body, const PromptParts& prompts);
// The model names of an Ollama "/api/tags" body; the error is the reader's.
Result<std::vector<std::string>> read_ollama_tags(const std::string& body);

}  // namespace kavrin::ai
