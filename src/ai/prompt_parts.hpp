#pragma once
// The texts around a generation: which tables reach the prompt, the compact
// schema, the two prompts with the dialect's rules, the token estimate and
// the cleaning of the model's answer.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/records.hpp"

namespace kavrin::ai {

// The `aiExcludePatterns` text split at commas and line feeds, each piece
// trimmed, empty pieces dropped.
std::vector<std::string> split_exclude_patterns(std::string_view text);

// True when a pattern matches the table name: "x*" a prefix, "*x" a suffix,
// anything else a part of the name; case-insensitive.
bool is_excluded(std::string_view name, const std::vector<std::string>& patterns);

// One line "name: (col:type [PK], ...) -- description" per object.
std::string compact_schema(const std::vector<DbObject>& objects);

// Characters / 4, rounded up.
uint32_t estimate_tokens(std::string_view text);

struct PromptParts {
  std::string system;
  std::string user;
};
PromptParts build_prompt_parts(std::string_view dialect, std::string_view schema, std::string_view question);

// The two prompts as one ChatML text for the built-in model.
std::string chatml_prompt(const PromptParts& parts);

// The first fenced block of the answer (or the whole answer), trimmed.
std::string clean_sql(std::string_view text);

}  // namespace kavrin::ai
