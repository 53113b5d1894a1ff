/*
 * Maps the numeric type codes of GGUF tensor records to block layouts and printable names. The
 * layout lookup decides which types are supported, and the name lookup builds on it, adding names
 * for codes that have no layout here.
 */
#include "platform/llm/tensor_types.hpp"

namespace kavrin::llm {

std::optional<TensorTypeInfo> tensor_type_info(uint32_t code) {
  // The enum has a fixed underlying type, so casting any code is valid; codes without a case, such
  // as 4, leave the switch and give nullopt.
  switch (static_cast<TensorType>(code)) {
    case TensorType::F32: return TensorTypeInfo{"F32", 1, 4};
    case TensorType::F16: return TensorTypeInfo{"F16", 1, 2};
    case TensorType::BF16: return TensorTypeInfo{"BF16", 1, 2};
    case TensorType::Q4_0: return TensorTypeInfo{"Q4_0", kQK, sizeof(BlockQ4_0)};
    case TensorType::Q4_1: return TensorTypeInfo{"Q4_1", kQK, sizeof(BlockQ4_1)};
    case TensorType::Q5_0: return TensorTypeInfo{"Q5_0", kQK, sizeof(BlockQ5_0)};
    case TensorType::Q5_1: return TensorTypeInfo{"Q5_1", kQK, sizeof(BlockQ5_1)};
    case TensorType::Q8_0: return TensorTypeInfo{"Q8_0", kQK, sizeof(BlockQ8_0)};
    case TensorType::Q4_K: return TensorTypeInfo{"Q4_K", kQKK, sizeof(BlockQ4_K)};
    case TensorType::Q5_K: return TensorTypeInfo{"Q5_K", kQKK, sizeof(BlockQ5_K)};
    case TensorType::Q6_K: return TensorTypeInfo{"Q6_K", kQKK, sizeof(BlockQ6_K)};
  }
  return std::nullopt;
}

std::string tensor_type_name(uint32_t code) {
  // Names of the codes we refuse, so the error says what the file holds.
  static const char* const kOther[] = {
      nullptr, nullptr, nullptr, nullptr, "Q4_2", "Q4_3", nullptr, nullptr, nullptr, "Q8_1",
      "Q2_K", "Q3_K", nullptr, nullptr, nullptr, "Q8_K", "IQ2_XXS", "IQ2_XS", "IQ3_XXS", "IQ1_S",
      "IQ4_NL", "IQ3_S", "IQ2_S", "IQ4_XS", "I8", "I16", "I32", "I64", "F64", "IQ1_M"};
  // Supported codes are answered here, so their slots in the table can stay null.
  if (auto info = tensor_type_info(code)) return info->name;
  // The length test comes first to keep the index in range. Null slots and codes past the table,
  // such as 31, fall through to "type 31".
  if (code < sizeof kOther / sizeof kOther[0] && kOther[code]) return kOther[code];
  return "type " + std::to_string(code);
}

}  // namespace kavrin::llm
