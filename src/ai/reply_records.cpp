/*
 * Decodes the JSON bodies of the model services into ModelReply values. Bodies with a fixed record
 * shape go through from_json_text, while Gemini's is walked as a plain JSON tree. Once the answer
 * text is found, token counts come from the service or, where it gave none, from estimates over
 * the prompts and that text. A body that cannot be decoded, or that lacks the expected text,
 * becomes an error.
 */
#include "ai/reply_records.hpp"

#include <optional>

#include "ai/wire_records.hpp"
#include "models/json_text.hpp"
#include "platform/http/http_client.hpp"

namespace kavrin::ai {
namespace {

// Each prompt is rounded up separately, so two prompts of 5 characters give 2 + 2 = 4, not the 3
// that 10 characters together would give.
uint32_t prompt_estimate(const PromptParts& prompts) {
  return estimate_tokens(prompts.system) + estimate_tokens(prompts.user);
}

template <class T>
Result<T> decode(const std::string& body) {
  auto decoded = from_json_text<T>(body);
  if (!decoded.ok()) return make_error(http::decode_failure(decoded.error()));
  return decoded;
}

// A count the service reported, unless it is missing or 0.
uint32_t reported_or(std::optional<uint32_t> reported, uint32_t estimate) {
  // A reported 12 is kept; a missing count and a reported 0 both give the estimate.
  return reported.value_or(0) != 0 ? *reported : estimate;
}

// candidates[0].content.parts[0].text, when it is a string.
const Json* gemini_text(const Json& reply) {
  // `at` walks down the tree and turns null at the first step that does not fit. Both helpers pass
  // a null along, so the chain of calls below needs no checks in between.
  const Json* at = &reply;
  auto key = [&at](const char* name) {
    if (at && at->is_object()) {
      auto it = at->find(name);
      at = it == at->end() ? nullptr : &*it;
    } else {
      at = nullptr;
    }
  };
  // An empty array must give null here, because element 0 of it does not exist.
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
  // The parser stores non-negative integers as unsigned, so -1, 1.5 and "12" are all treated as
  // not reported.
  if (count == meta->end() || !count->is_number_unsigned()) return std::nullopt;
  // Only the low 32 bits are kept: 4294967297 becomes 1.
  return static_cast<uint32_t>(count->get<uint64_t>());
}

}  // namespace

Result<ModelReply> read_openai_reply(const std::string& body, const PromptParts& prompts) {
  KAVRIN_TRY(reply, decode<wire::OpenAiResponse>(body));
  // Needed before front(), which is undefined on an empty vector.
  if (reply.choices.empty()) return make_error("Empty response from OpenAI");
  ModelReply out;
  // The text is moved out of the reply, so the output estimate below must read out.text.
  out.text = std::move(reply.choices.front().message.content);
  const wire::OpenAiUsage usage = reply.usage.value_or(wire::OpenAiUsage{});
  out.tokens_in = reported_or(usage.prompt_tokens, prompt_estimate(prompts));
  out.tokens_out = reported_or(usage.completion_tokens, estimate_tokens(out.text));
  return out;
}

Result<ModelReply> read_claude_reply(const std::string& body, const PromptParts& prompts) {
  KAVRIN_TRY(reply, decode<wire::ClaudeResponse>(body));
  const wire::ClaudeContent* block = nullptr;
  // Picks the first block of type "text", passing over other kinds of content that may precede it.
  for (const auto& c : reply.content) {
    if (c.type == "text") {
      block = &c;
      break;
    }
  }
  // Only a missing text is refused here; an empty string is accepted as an answer.
  if (!block || !block->text) return make_error("Empty response from Claude");
  ModelReply out;
  out.text = *block->text;
  const wire::ClaudeUsage usage = reply.usage.value_or(wire::ClaudeUsage{});
  out.tokens_in = reported_or(usage.input_tokens, prompt_estimate(prompts));
  out.tokens_out = reported_or(usage.output_tokens, estimate_tokens(out.text));
  return out;
}

Result<ModelReply> read_gemini_reply(const std::string& body, const PromptParts& prompts) {
  // With exceptions turned off, a malformed body gives a discarded value instead of a throw.
  Json reply = Json::parse(body, nullptr, false);
  if (reply.is_discarded()) {
    // The project's reader says where the text went wrong.
    auto parsed = parse_json_document(body);
    // The fallback wording covers a body that the second reader accepts although the first one did
    // not.
    return make_error(http::decode_failure(parsed.ok() ? "invalid JSON" : parsed.error()));
  }
  // The pointer refers into `reply`, which must stay alive and unchanged until the text is copied
  // out.
  const Json* text = gemini_text(reply);
  if (!text) return make_error("Failed to extract text from Gemini response");
  ModelReply out;
  out.text = text->get<std::string>();
  // Unlike the OpenAI and Claude readers, this one keeps a reported 0; only a missing or unusable
  // count is estimated.
  out.tokens_in = gemini_count(reply, "promptTokenCount").value_or(prompt_estimate(prompts));
  out.tokens_out = gemini_count(reply, "candidatesTokenCount").value_or(estimate_tokens(out.text));
  return out;
}

Result<ModelReply> read_ollama_reply(const std::string& body, const PromptParts& prompts) {
  auto reply = from_json_text<wire::OllamaChatResponse>(body);
  if (!reply.ok()) return make_error(http::decode_failure(reply.error()));
  ModelReply out;
  out.text = std::move(reply->message.content);
  // A count of 0 from the server is kept here too; the estimate only fills in for an absent field.
  out.tokens_in = reply->prompt_eval_count.value_or(prompt_estimate(prompts));
  out.tokens_out = reply->eval_count.value_or(estimate_tokens(out.text));
  return out;
}

Result<std::vector<std::string>> read_ollama_tags(const std::string& body) {
  auto tags = from_json_text<wire::OllamaTags>(body);
  if (!tags.ok()) return make_error(http::decode_failure(tags.error()));
  std::vector<std::string> names;
  names.reserve(tags->models.size());
  // Keeps the server's order, and moves each name because the decoded record is not used again.
  for (auto& model : tags->models) names.push_back(std::move(model.name));
  return names;
}

}  // namespace kavrin::ai
