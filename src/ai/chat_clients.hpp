#pragma once
// The model services reached over HTTP: the three cloud chat services and an
// Ollama server. Each sends one request through the shared client and answers
// the model's text with the two token counts, or one error text.

#include <string>
#include <vector>

#include "ai/model_reply.hpp"
#include "ai/prompt_parts.hpp"
#include "common/result.hpp"
#include "models/records.hpp"
#include "platform/http/http_client.hpp"

namespace kavrin::ai {

struct ChatMessage {
  std::string role;
  std::string content;
};


// Where the cloud services live. The product uses `product()`; only tests
// construct other origins, to reach their own servers.
struct CloudOrigins {
  std::string openai;
  std::string anthropic;
  std::string gemini;
  static CloudOrigins product();
};

// `cloudProvider` "gemini" (also when null), "openai" or "claude".
Result<ModelReply> call_cloud(const http::HttpClient& client, const CloudOrigins& origins,
                              const AppSettings& settings, const PromptParts& prompts);

// `ollamaUrl` (or the local server) "/api/chat", not streamed.
Result<ModelReply> call_ollama(const http::HttpClient& client, const AppSettings& settings,
                               const PromptParts& prompts);

// The names of the models an Ollama server at `url` offers ("/api/tags").
Result<std::vector<std::string>> list_ollama_models(const http::HttpClient& client, const std::string& url);

inline constexpr std::string_view kDefaultOllamaUrl = "http://127.0.0.1:11434";
inline constexpr std::string_view kDefaultOllamaModel = "qwen2.5:7b";

// Sends `request`; a request that never got an answer (refused, unreachable,
// silent past the client's answer time-out) fails with "{service} at
// {address}: {cause}". `address` is the base the user configured, never the
// full URL, which may carry a key.
Result<http::Response> send_to_service(const http::HttpClient& client, const http::Request& request,
                                       std::string_view service, std::string_view address);

// `base` without its trailing slashes, then `path`.
std::string join_base_url(std::string_view base, std::string_view path);

}  // namespace kavrin::ai
