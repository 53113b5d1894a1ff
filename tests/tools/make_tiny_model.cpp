// Writes a small Qwen2 GGUF and the small tokenizer.json beside it, for the
// tests that drive the built-in model through kavrin-headless:
//   make_tiny_model FOLDER NAME (--random SEED | --answer TOKEN) [--embedding N] [--layers N]

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/small_tokenizer.hpp"
#include "support/tiny_qwen2.hpp"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s FOLDER NAME (--random SEED | --answer TOKEN) [--embedding N] [--layers N]\n",
                 argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  kavrin::testing::TinyQwen2 model;
  model.vocabulary = 310;  // the small tokenizer's ids end at 305
  model.context = 2048;
  bool random = false;
  uint32_t value = 0;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const auto n = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    if (flag == "--random") {
      random = true;
      value = n;
    } else if (flag == "--answer") {
      value = n;
    } else if (flag == "--embedding") {
      model.embedding = n;
      model.feed_forward = n * 3 / 2;
    } else if (flag == "--layers") {
      model.layers = n;
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (random) {
    model.randomize(value);
  } else {
    model.always_answer(value);
  }
  if (!model.write(folder + "/" + argv[2], kavrin::llm::TensorType::Q8_0)) return 1;
  std::ofstream(folder + "/tokenizer.json") << kavrin::testing::small_tokenizer().dump();
  return 0;
}
