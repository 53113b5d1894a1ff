// OpenAI-style chat completions, Anthropic messages and Gemini generateContent.

#include <optional>

#include <fmt/format.h>

#include "ai/chat_clients.hpp"
#include "ai/reply_records.hpp"
#include "models/json_writer.hpp"

namespace kavrin::ai {
namespace {

// Writes one {"role": ..., "content": ...} object. The OpenAI and Anthropic requests use it inside
// an open "messages" array; Gemini nests its text differently and goes through write_text_parts
// instead.
void write_message(JsonWriter& w, std::string_view role, std::string_view content) {
  w.begin_object();
  w.key("role");
  w.string(role);
  w.key("content");
  w.string(content);
  w.end_object();
}

// The text part object {"text": ...} of a Gemini request.
void write_text_parts(JsonWriter& w, std::string_view text) {
  // Writes a key together with its value, so the caller must have an object open. That lets the
  // same helper serve "system_instruction", which has no role, and a "contents" entry, where
  // "role" is written first.
  w.key("parts");
  w.begin_array();
  w.begin_object();
  w.key("text");
  w.string(text);
  w.end_object();
  w.end_array();
}

// Sends the request; a reply outside 2xx becomes "{service} API error: {body}".
Result<std::string> exchange(const http::HttpClient& client, http::Request request, std::string_view service,
                             std::string_view address) {
  // A failure here means no answer arrived at all, and its text already names the service and the
  // address.
  KAVRIN_TRY(response, send_to_service(client, request, service, address));
  // The status is tested before the body error, so a refused request is reported as an API error
  // even when its body could not be read. Such a body is replaced by "Unknown error".
  if (!response.success()) {
    const std::string body = response.body_error ? std::string("Unknown error") : std::move(response.body);
    return make_error(std::string(service) + " API error: " + body);
  }
  // The status was 2xx but the body could not be read, so there is no text to hand to a reply
  // reader.
  if (response.body_error) return make_error(http::decode_failure(*response.body_error));
  return std::move(response.body);
}

// Builds a chat completions request with the system and user prompts as two messages, then lets
// read_openai_reply take the text and token counts from the body.
Result<ModelReply> call_openai(const http::HttpClient& client, const CloudOrigins& origins,
                               const AppSettings& settings, const PromptParts& prompts) {
  // Checked before anything is built, so no request goes out without a key and the dereference in
  // the headers below is valid.
  if (!settings.cloud_api_key) return make_error("OpenAI API key missing");
  http::Request request;
  request.method = "POST";
  // Of the three cloud calls only this one honours `cloud_base_url`, which lets an
  // OpenAI-compatible server stand in. The base must not include "/v1", because the path added
  // next begins with it.
  const std::string base = settings.cloud_base_url.value_or(origins.openai);
  request.url = join_base_url(base, "/v1/chat/completions");
  request.headers = {{"Authorization", "Bearer " + *settings.cloud_api_key}, {"Content-Type", "application/json"}};
  JsonWriter w;
  w.begin_object();
  w.key("model");
  w.string(settings.cloud_model.value_or("gpt-4o-mini"));
  w.key("messages");
  w.begin_array();
  write_message(w, "system", prompts.system);
  write_message(w, "user", prompts.user);
  w.end_array();
  w.key("temperature");
  // Written as raw JSON text, so the number appears in the body exactly as "0.0". A zero
  // temperature keeps the SQL as repeatable as the service allows.
  w.raw("0.0");
  w.end_object();
  request.json_body = std::move(w).str();

  // `base` rather than the request's URL is the address shown in errors; it is a separate string,
  // so moving the request does not affect it.
  KAVRIN_TRY(body, exchange(client, std::move(request), "OpenAI", base));
  return read_openai_reply(body, prompts);
}

Result<ModelReply> call_claude(const http::HttpClient& client, const CloudOrigins& origins,
                               const AppSettings& settings, const PromptParts& prompts) {
  if (!settings.cloud_api_key) return make_error("Anthropic API key missing");
  http::Request request;
  request.method = "POST";
  // Joined without join_base_url, so the origin must carry no trailing slash, as those from
  // product() do.
  request.url = origins.anthropic + "/v1/messages";
  request.headers = {{"x-api-key", *settings.cloud_api_key},
                     {"anthropic-version", "2023-06-01"},
                     {"Content-Type", "application/json"}};
  JsonWriter w;
  w.begin_object();
  w.key("model");
  w.string(settings.cloud_model.value_or("claude-haiku-4-5-20251001"));
  w.key("max_tokens");
  // The Messages API requires this limit; an answer that would need more than 1024 tokens is cut
  // off there.
  w.unsigned_integer(1024);
  // Anthropic takes the system prompt as a top-level field, not as a message with the role
  // "system", so "messages" holds just the user's turn.
  w.key("system");
  w.string(prompts.system);
  w.key("messages");
  w.begin_array();
  write_message(w, "user", prompts.user);
  w.end_array();
  w.end_object();
  request.json_body = std::move(w).str();

  KAVRIN_TRY(body, exchange(client, std::move(request), "Anthropic", origins.anthropic));
  return read_claude_reply(body, prompts);
}

// Gemini names the model in the URL path and takes the key as a query parameter, so the body holds
// only the two prompts.
Result<ModelReply> call_gemini(const http::HttpClient& client, const CloudOrigins& origins,
                               const AppSettings& settings, const PromptParts& prompts) {
  if (!settings.cloud_api_key) return make_error("Gemini API key missing");
  http::Request request;
  request.method = "POST";
  request.url = origins.gemini + "/v1beta/models/" + settings.cloud_model.value_or("gemini-1.5-flash") +
                ":generateContent?key=" + *settings.cloud_api_key;
  JsonWriter w;
  w.begin_object();
  w.key("system_instruction");
  w.begin_object();
  write_text_parts(w, prompts.system);
  w.end_object();
  w.key("contents");
  w.begin_array();
  w.begin_object();
  w.key("role");
  w.string("user");
  write_text_parts(w, prompts.user);
  w.end_object();
  w.end_array();
  w.end_object();
  request.json_body = std::move(w).str();

  // The bare origin is passed as the address because request.url contains the API key, which must
  // not reach an error text.
  KAVRIN_TRY(body, exchange(client, std::move(request), "Gemini", origins.gemini));
  return read_gemini_reply(body, prompts);
}

}  // namespace

// The values are positional and must follow the field order of CloudOrigins: openai, anthropic,
// gemini.
CloudOrigins CloudOrigins::product() {
  return {"https://api.openai.com", "https://api.anthropic.com", "https://generativelanguage.googleapis.com"};
}

Result<http::Response> send_to_service(const http::HttpClient& client, const http::Request& request,
                                       std::string_view service, std::string_view address) {
  auto response = client.send(request);
  // Fails only when the client got no answer. A 404 or 500 still comes back as a response, so
  // callers must check success() themselves.
  if (!response.ok()) return make_error(fmt::format("{} at {}: {}", service, address, response.error()));
  return response;
}

std::string join_base_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

Result<ModelReply> call_cloud(const http::HttpClient& client, const CloudOrigins& origins,
                              const AppSettings& settings, const PromptParts& prompts) {
  // Names are compared exactly, so "Gemini" or an empty string falls through to the error at the
  // end; only a missing value means "gemini".
  const std::string provider = settings.cloud_provider.value_or("gemini");
  if (provider == "gemini") return call_gemini(client, origins, settings, prompts);
  if (provider == "openai") return call_openai(client, origins, settings, prompts);
  if (provider == "claude") return call_claude(client, origins, settings, prompts);
  return make_error("Cloud provider '" + provider + "' is not supported");
}

}  // namespace kavrin::ai
