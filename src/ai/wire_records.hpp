/*
 * Plain structs mirror the parts of the OpenAI, Claude and Ollama answers that are read, and a
 * RecordSpec specialisation for each ties JSON keys to members. Responses hold their nested
 * records by value, so one decoded response owns everything down to the message text. The token
 * counts and the usage objects around them are optional, so a reply without them still decodes.
 */
#pragma once
// The JSON the chat services answer with, read by the strict record reader:
// other keys are ignored, a missing required key or a value of the wrong kind
// makes the reply undecodable.

#include <optional>
#include <string>
#include <vector>

#include "ai/chat_clients.hpp"
#include "models/record_io.hpp"

namespace kavrin::ai::wire {

struct OpenAiChoice {
  ChatMessage message;
};
struct OpenAiUsage {
  std::optional<uint32_t> prompt_tokens;
  std::optional<uint32_t> completion_tokens;
};
struct OpenAiResponse {
  std::vector<OpenAiChoice> choices;
  std::optional<OpenAiUsage> usage;
};

// `text` is optional because a block of another type may come without it; as a required member it
// would make the whole reply undecodable.
struct ClaudeContent {
  std::string type;
  std::optional<std::string> text;
};
struct ClaudeUsage {
  std::optional<uint32_t> input_tokens;
  std::optional<uint32_t> output_tokens;
};
struct ClaudeResponse {
  std::vector<ClaudeContent> content;
  std::optional<ClaudeUsage> usage;
};

// Message and counts sit at the top level here, with no list of choices and no usage object.
struct OllamaChatResponse {
  ChatMessage message;
  std::optional<uint32_t> prompt_eval_count;
  std::optional<uint32_t> eval_count;
};

struct OllamaModel {
  std::string name;
};
struct OllamaTags {
  std::vector<OllamaModel> models;
};

}  // namespace kavrin::ai::wire

namespace kavrin {

// Written out by hand because ChatMessage lives in `ai`, while the macro below prefixes its types
// with `ai::wire`.
template <>
struct RecordSpec<ai::ChatMessage> {
  static constexpr std::string_view name = "ChatMessage";
  static constexpr auto fields =
      std::make_tuple(field("role", &ai::ChatMessage::role), field("content", &ai::ChatMessage::content));
};

// The alias `R` lets a use write `&R::member` without repeating the type, and the variadic part
// takes a field list of whatever length.
#define KAVRIN_WIRE_RECORD(Type, ...)                          \
  template <>                                                  \
  struct RecordSpec<ai::wire::Type> {                          \
    using R = ai::wire::Type;                                  \
    static constexpr std::string_view name = #Type;            \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };

KAVRIN_WIRE_RECORD(OpenAiChoice, field("message", &R::message))
KAVRIN_WIRE_RECORD(OpenAiUsage, field("prompt_tokens", &R::prompt_tokens),
                   field("completion_tokens", &R::completion_tokens))
KAVRIN_WIRE_RECORD(OpenAiResponse, field("choices", &R::choices), field("usage", &R::usage))
KAVRIN_WIRE_RECORD(ClaudeContent, field("type", &R::type), field("text", &R::text))
KAVRIN_WIRE_RECORD(ClaudeUsage, field("input_tokens", &R::input_tokens), field("output_tokens", &R::output_tokens))
KAVRIN_WIRE_RECORD(ClaudeResponse, field("content", &R::content), field("usage", &R::usage))
KAVRIN_WIRE_RECORD(OllamaChatResponse, field("message", &R::message),
                   field("prompt_eval_count", &R::prompt_eval_count), field("eval_count", &R::eval_count))
KAVRIN_WIRE_RECORD(OllamaModel, field("name", &R::name))
KAVRIN_WIRE_RECORD(OllamaTags, field("models", &R::models))

#undef KAVRIN_WIRE_RECORD

}  // namespace kavrin
