// OpenAI-style chat completions, Anthropic messages and Gemini generateContent.

#include <optional>

#include "ai/chat_clients.hpp"
#include "ai/wire_records.hpp"
#include "models/json_writer.hpp"

namespace kavrin::ai {
namespace {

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
  w.key("parts");
  w.begin_array();
  w.begin_object();
  w.key("text");
  w.string(text);
  w.end_object();
  w.end_array();
}

uint32_t prompt_estimate(const PromptParts& prompts) {
  return estimate_tokens(prompts.system) + estimate_tokens(prompts.user);
}

// Sends the request; a reply outside 2xx becomes "{service} API error: {body}".
Result<std::string> exchange(const http::HttpClient& client, http::Request request, std::string_view service) {
  KAVRIN_TRY(response, client.send(request));
  if (!response.success()) {
    const std::string body = response.body_error ? std::string("Unknown error") : std::move(response.body);
    return make_error(std::string(service) + " API error: " + body);
  }
  if (response.body_error) return make_error(http::decode_failure(*response.body_error));
  return std::move(response.body);
}

template <class T>
Result<T> decode(const std::string& body) {
  auto decoded = from_json_text<T>(body);
  if (!decoded.ok()) return make_error(http::decode_failure(decoded.error()));
  return decoded;
}

// A count the service reported, unless it is missing or 0.
uint32_t reported_or(std::optional<uint32_t> reported, uint32_t estimate) {
  return reported.value_or(0) != 0 ? *reported : estimate;
}

Result<ModelReply> call_openai(const http::HttpClient& client, const CloudOrigins& origins,
                               const AppSettings& settings, const PromptParts& prompts) {
  if (!settings.cloud_api_key) return make_error("OpenAI API key missing");
  http::Request request;
  request.method = "POST";
  request.url = join_base_url(settings.cloud_base_url.value_or(origins.openai), "/v1/chat/completions");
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
  w.raw("0.0");
  w.end_object();
  request.json_body = std::move(w).str();

  KAVRIN_TRY(body, exchange(client, std::move(request), "OpenAI"));
  KAVRIN_TRY(reply, decode<wire::OpenAiResponse>(body));
  if (reply.choices.empty()) return make_error("Empty response from OpenAI");
  ModelReply out;
  out.text = std::move(reply.choices.front().message.content);
  const wire::OpenAiUsage usage = reply.usage.value_or(wire::OpenAiUsage{});
  out.tokens_in = reported_or(usage.prompt_tokens, prompt_estimate(prompts));
  out.tokens_out = reported_or(usage.completion_tokens, estimate_tokens(out.text));
  return out;
}

Result<ModelReply> call_claude(const http::HttpClient& client, const CloudOrigins& origins,
                               const AppSettings& settings, const PromptParts& prompts) {
  if (!settings.cloud_api_key) return make_error("Anthropic API key missing");
  http::Request request;
  request.method = "POST";
  request.url = origins.anthropic + "/v1/messages";
  request.headers = {{"x-api-key", *settings.cloud_api_key},
                     {"anthropic-version", "2023-06-01"},
                     {"Content-Type", "application/json"}};
  JsonWriter w;
  w.begin_object();
  w.key("model");
  w.string(settings.cloud_model.value_or("claude-haiku-4-5-20251001"));
  w.key("max_tokens");
  w.unsigned_integer(1024);
  w.key("system");
  w.string(prompts.system);
  w.key("messages");
  w.begin_array();
  write_message(w, "user", prompts.user);
  w.end_array();
  w.end_object();
  request.json_body = std::move(w).str();

  KAVRIN_TRY(body, exchange(client, std::move(request), "Anthropic"));
  KAVRIN_TRY(reply, decode<wire::ClaudeResponse>(body));
  const wire::ClaudeContent* block = nullptr;
  for (const auto& c : reply.content) {
    if (c.type == "text") {
      block = &c;
      break;
    }
  }
  if (!block || !block->text) return make_error("Empty response from Claude");
  ModelReply out;
  out.text = *block->text;
  const wire::ClaudeUsage usage = reply.usage.value_or(wire::ClaudeUsage{});
  out.tokens_in = reported_or(usage.input_tokens, prompt_estimate(prompts));
  out.tokens_out = reported_or(usage.output_tokens, estimate_tokens(out.text));
  return out;
}

// candidates[0].content.parts[0].text, when it is a string.
const Json* gemini_text(const Json& reply) {
  const Json* at = &reply;
  auto key = [&at](const char* name) {
    if (at && at->is_object()) {
      auto it = at->find(name);
      at = it == at->end() ? nullptr : &*it;
    } else {
      at = nullptr;
    }
  };
  auto first = [&at] { at = at && at->is_array() && !at->empty() ? &(*at)[0] : nullptr; };
  key("candidates");
  first();
  key("content");
  key("parts");
  first();
  key("text");
  return at && at->is_string() ? at : nullptr;
}

// A non-negative integer count (0 included), cut to 32 bits.
std::optional<uint32_t> gemini_count(const Json& reply, const char* name) {
  if (!reply.is_object()) return std::nullopt;
  auto meta = reply.find("usageMetadata");
  if (meta == reply.end() || !meta->is_object()) return std::nullopt;
  auto count = meta->find(name);
  if (count == meta->end() || !count->is_number_unsigned()) return std::nullopt;
  return static_cast<uint32_t>(count->get<uint64_t>());
}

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

  KAVRIN_TRY(body, exchange(client, std::move(request), "Gemini"));
  Json reply = Json::parse(body, nullptr, false);
  if (reply.is_discarded()) {
    // The project's reader says where the text went wrong.
    auto parsed = parse_json_document(body);
    return make_error(http::decode_failure(parsed.ok() ? "invalid JSON" : parsed.error()));
  }
  const Json* text = gemini_text(reply);
  if (!text) return make_error("Failed to extract text from Gemini response");
  ModelReply out;
  out.text = text->get<std::string>();
  out.tokens_in = gemini_count(reply, "promptTokenCount").value_or(prompt_estimate(prompts));
  out.tokens_out = gemini_count(reply, "candidatesTokenCount").value_or(estimate_tokens(out.text));
  return out;
}

}  // namespace

CloudOrigins CloudOrigins::product() {
  return {"https://api.openai.com", "https://api.anthropic.com", "https://generativelanguage.googleapis.com"};
}

std::string join_base_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

Result<ModelReply> call_cloud(const http::HttpClient& client, const CloudOrigins& origins,
                              const AppSettings& settings, const PromptParts& prompts) {
  const std::string provider = settings.cloud_provider.value_or("gemini");
  if (provider == "gemini") return call_gemini(client, origins, settings, prompts);
  if (provider == "openai") return call_openai(client, origins, settings, prompts);
  if (provider == "claude") return call_claude(client, origins, settings, prompts);
  return make_error("Cloud provider '" + provider + "' is not supported");
}

}  // namespace kavrin::ai
