// An Ollama server: one non-streamed "/api/chat" request, and its model list.

#include "ai/chat_clients.hpp"
#include "ai/reply_records.hpp"
#include "models/json_writer.hpp"

namespace kavrin::ai {

// Sends both prompts in one request without any key. The server address and the model fall back to
// the defaults independently, so a user may set just one of them.
Result<ModelReply> call_ollama(const http::HttpClient& client, const AppSettings& settings,
                               const PromptParts& prompts) {
  http::Request request;
  request.method = "POST";
  const std::string base = settings.ollama_url.value_or(std::string(kDefaultOllamaUrl));
  request.url = join_base_url(base, "/api/chat");
  JsonWriter w;
  w.begin_object();
  w.key("model");
  w.string(settings.ollama_model.value_or(std::string(kDefaultOllamaModel)));
  w.key("messages");
  w.begin_array();
  // The pairs hold pointers, so the prompts are not copied; the system message comes first.
  for (const auto& [role, content] : {std::pair{"system", &prompts.system}, std::pair{"user", &prompts.user}}) {
    w.begin_object();
    w.key("role");
    w.string(role);
    w.key("content");
    w.string(*content);
    w.end_object();
  }
  w.end_array();
  // Ollama streams by default, sending many JSON objects. With streaming off the body is a single
  // object, which read_ollama_reply needs to decode it in one go.
  w.key("stream");
  w.boolean(false);
  w.end_object();
  request.json_body = std::move(w).str();

  KAVRIN_TRY(response, send_to_service(client, request, "Ollama", base));
  if (!response.success())
    return make_error("Ollama error: " + (response.body_error ? std::string("Unknown error") : response.body));
  // Reached only for a 2xx status, where an unreadable body leaves nothing to decode.
  if (response.body_error) return make_error(http::decode_failure(*response.body_error));
  return read_ollama_reply(response.body, prompts);
}

// Calls the client directly instead of send_to_service, so that a failed connection gets its own
// wording without the address.
Result<std::vector<std::string>> list_ollama_models(const http::HttpClient& client, const std::string& url) {
  http::Request request;
  request.url = join_base_url(url, "/api/tags");
  auto response = client.send(request);
  if (!response.ok()) return make_error("Failed to connect to Ollama: " + response.error());
  // Only the status is reported; the body of a refused request is not read.
  if (!response->success()) return make_error("Ollama server returned error: " + http::status_text(response->status));
  if (response->body_error) return make_error("Failed to parse Ollama response: " + *response->body_error);
  auto names = read_ollama_tags(response->body);
  if (!names.ok()) return make_error("Failed to parse Ollama response: " + names.error());
  // A server without models gives an empty list, not an error.
  return names;
}

}  // namespace kavrin::ai
