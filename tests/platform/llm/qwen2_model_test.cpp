/*
 * Runs tiny random qwen2 networks through loading and forward passes and compares their logits or
 * error texts. A TinyQwen2 spec draws weights from a seed and writes a GGUF file, load_model()
 * maps, parses and loads it, and forward() takes tokens with the position at which they start. The
 * model keeps earlier positions between calls, so the order of forward() calls in a test matters.
 * Expected logits come from a numpy script, from another pass of the same model, or from a float
 * copy of the same weights.
 */
#include "source_dir.hpp"
#include "platform/llm/qwen2_model.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/llm/llm_test_dir.hpp"
#include "platform/llm/quantize.hpp"
#include "support/tiny_qwen2.hpp"

namespace kavrin::llm {
namespace {

using kavrin::testing::LlmTestDir;
using kavrin::testing::TinyQwen2;

// The file is mapped before it is parsed, and moved into the model only once the parse has read
// it.
Result<std::unique_ptr<Qwen2Model>> load_model(const std::string& path, unsigned threads = 2) {
  KAVRIN_TRY(file, MappedFile::open(path));
  KAVRIN_CHECK(file.map());
  KAVRIN_TRY(gguf, GgufFile::parse(file));
  return Qwen2Model::load(gguf, std::move(file), threads);
}

// Standard output alone is caught and the exit status is dropped. A command that fails shows only
// as an empty or odd text, which the caller must notice.
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  pclose(p);
  return out;
}

// The loop runs over `a`, so `b` must be at least as long; an empty `a` gives 0.
double max_difference(const std::vector<float>& a, const std::vector<double>& b) {
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(double(a[i]) - b[i]));
  return worst;
}

// A batch of seven tokens, then three single steps, which run_feeds() places at positions 0, 7, 8
// and 9. Ids 0 and 79 are the two ends of the 80-entry vocabulary.
const std::vector<std::vector<uint32_t>> kFeeds = {{3, 17, 42, 5, 79, 0, 11}, {23}, {64}, {7}};

// Logits of each feed, from our network.
std::vector<std::vector<float>> run_feeds(Qwen2Model& model, const std::vector<std::vector<uint32_t>>& feeds) {
  std::vector<std::vector<float>> out;
  size_t pos = 0;
  for (const auto& feed : feeds) {
    auto logits = model.forward(feed, pos);
    EXPECT_TRUE(logits.ok()) << logits.error();
    // A failed feed ends the run, since the later ones continue its sequence. The caller sees it
    // by the shorter result. ASSERT macros cannot serve here, as they need a function that returns
    // void.
    if (!logits.ok()) return out;
    out.push_back(std::move(logits.value()));
    pos += feed.size();
  }
  return out;
}

TEST(Qwen2Forward, MatchesTheNumpyReference) {
  for (bool tied : {true, false}) {
    LlmTestDir dir;
    TinyQwen2 spec;
    spec.tied_output = tied;
    spec.randomize(tied ? 1 : 2);
    ASSERT_TRUE(spec.write(dir.file("m.gguf")));
    spec.dump_floats(dir.file("w.bin"), dir.file("w.json"));
    auto model = load_model(dir.file("m.gguf"));
    ASSERT_TRUE(model.ok()) << model.error();
    EXPECT_EQ((*model)->config().vocabulary, 80u);
    EXPECT_EQ((*model)->config().head_dim, 16u);
    auto ours = run_feeds(**model, kFeeds);
    ASSERT_EQ(ours.size(), kFeeds.size());

    const std::string script = std::string(KAVRIN_SOURCE_DIR) + "/tests/platform/llm/qwen2_reference.py";
    std::string output = shell_output("/usr/bin/python3 " + script + " " + dir.file("w.json") + " " + dir.file("w.bin") +
                                     " '" + nlohmann::json(kFeeds).dump() + "'");
    // With exceptions off, a bad text becomes a discarded value, which is no array, so the next
    // assertion can print what the script wrote.
    auto reference = nlohmann::json::parse(output, nullptr, false);
    ASSERT_TRUE(reference.is_array()) << "numpy reference failed (python3-numpy installed?): " << output;
    ASSERT_EQ(reference.size(), kFeeds.size());
    for (size_t f = 0; f < kFeeds.size(); ++f) {
      auto expected = reference[f].get<std::vector<double>>();
      ASSERT_EQ(expected.size(), ours[f].size());
      EXPECT_LT(max_difference(ours[f], expected), 2e-3) << "feed " << f << " tied=" << tied;
    }
  }
}

// A new pass at position 0 forgets the earlier sequence; single steps agree with
// one batched pass over the same tokens.
TEST(Qwen2Forward, RestartsAtZeroAndBatchesLikeSingleSteps) {
  LlmTestDir dir;
  TinyQwen2 spec;
  spec.randomize(3);
  ASSERT_TRUE(spec.write(dir.file("m.gguf")));
  auto model = load_model(dir.file("m.gguf"), 3);
  ASSERT_TRUE(model.ok()) << model.error();
  Qwen2Model& m = **model;
  std::vector<uint32_t> prompt(80);  // more than one tile of positions
  // 37 shares no factor with 80, so the 80 positions hold each token id once: 5, 42, 79, 36 and so
  // on.
  for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<uint32_t>((i * 37 + 5) % 80);
  auto batch = m.forward(prompt, 0);
  ASSERT_TRUE(batch.ok());
  // Leaves positions of other tokens behind, so the stepped run below comes out right only if its
  // step at position 0 drops them.
  auto other = m.forward(std::vector<uint32_t>{1, 2, 3}, 0);
  ASSERT_TRUE(other.ok());
  std::vector<float> stepped;
  for (size_t i = 0; i < prompt.size(); ++i) {
    auto r = m.forward(std::span<const uint32_t>(&prompt[i], 1), i);
    ASSERT_TRUE(r.ok()) << r.error();
    stepped = std::move(r.value());
  }
  std::vector<double> expected(batch->begin(), batch->end());
  EXPECT_LT(max_difference(stepped, expected), 1e-3);
}

// Every stored type goes through loading, the batched and the single-position
// paths, and agrees with the float network of its own dequantized weights.
TEST(Qwen2Forward, EveryStoredTypeAgreesWithItsFloatNetwork) {
  const TensorType types[] = {TensorType::F32, TensorType::F16, TensorType::BF16, TensorType::Q8_0,
                              TensorType::Q4_0, TensorType::Q4_1, TensorType::Q5_0, TensorType::Q5_1,
                              TensorType::Q4_K, TensorType::Q5_K, TensorType::Q6_K};
  TinyQwen2 spec;
  spec.embedding = 256, spec.feed_forward = 512, spec.heads = 4, spec.kv_heads = 2, spec.layers = 1;
  spec.weight_spread = 0.06f;  // a smooth network: small input changes stay small
  spec.randomize(4);
  for (TensorType type : types) {
    LlmTestDir dir;
    ASSERT_TRUE(spec.write(dir.file("q.gguf"), type));
    // This file holds the values that the stored type decodes to, so the loss from packing the
    // weights is in both networks and cancels out.
    ASSERT_TRUE(spec.dequantized(type).write(dir.file("f.gguf")));
    auto quantized = load_model(dir.file("q.gguf"));
    auto reference = load_model(dir.file("f.gguf"));
    ASSERT_TRUE(quantized.ok()) << quantized.error();
    ASSERT_TRUE(reference.ok()) << reference.error();
    const std::vector<std::vector<uint32_t>> feeds = {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {10}, {11}};
    auto got = run_feeds(**quantized, feeds);
    auto want = run_feeds(**reference, feeds);
    ASSERT_EQ(got.size(), feeds.size());
    for (size_t f = 0; f < feeds.size(); ++f) {
      std::vector<double> expected(want[f].begin(), want[f].end());
      // The largest logit makes the bound relative: at 10, a packed type may be off by 0.5 and a
      // float type by 0.0002.
      double scale = 0;
      for (double v : expected) scale = std::max(scale, std::fabs(v));
      // The only difference left is the eight-bit rounding of the activations;
      // the float types keep theirs as floats in every prefill path (a plain
      // bf16 rounding leaves 2e-4 to 3e-3 here).
      const bool float_activations = type == TensorType::F32 || type == TensorType::F16 || type == TensorType::BF16;
      EXPECT_LT(max_difference(got[f], expected), (float_activations ? 2e-5 : 0.05) * scale)
          << tensor_type_name(static_cast<uint32_t>(type)) << " feed " << f;
    }
  }
}

// The weights are the model's own: the file cut to nothing under a loaded
// model (a copy over it begins so) changes nothing of what it computes.
TEST(Qwen2Forward, ALoadedModelOutlivesItsFileBeingCut) {
  LlmTestDir dir;
  TinyQwen2 spec;
  spec.randomize(9);
  ASSERT_TRUE(spec.write(dir.file("m.gguf"), TensorType::Q8_0));
  auto model = load_model(dir.file("m.gguf"));
  ASSERT_TRUE(model.ok()) << model.error();
  auto before = (*model)->forward(kFeeds[0], 0);
  ASSERT_TRUE(before.ok());
  // Reading a mapped page past the end of a cut file raises SIGBUS, so a model still using its
  // mapping would end the whole test program here.
  ASSERT_EQ(truncate(dir.file("m.gguf").c_str(), 0), 0);
  auto after = (*model)->forward(kFeeds[0], 0);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(*after, *before);
}

TEST(Qwen2Forward, RefusesContextOverflowAndUnknownTokens) {
  LlmTestDir dir;
  TinyQwen2 spec;
  spec.context = 8;
  spec.randomize(5);
  ASSERT_TRUE(spec.write(dir.file("m.gguf")));
  auto model = load_model(dir.file("m.gguf"));
  ASSERT_TRUE(model.ok()) << model.error();
  Qwen2Model& m = **model;
  auto too_long = m.forward(std::vector<uint32_t>(9, 1), 0);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "the sequence needs 9 positions but the model's context holds 8");
  ASSERT_TRUE(m.forward(std::vector<uint32_t>(8, 1), 0).ok());
  // The call above filled positions 0 to 7, so position 8 leaves no gap and it is the context's
  // end that refuses it.
  EXPECT_FALSE(m.forward(std::vector<uint32_t>{1}, 8).ok());
  auto unknown = m.forward(std::vector<uint32_t>{80}, 0);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "token id 80 is outside the model's vocabulary of 80 entries");
  // Keeps positions 0 and 1, so the next pass could start at 2 at the latest.
  ASSERT_TRUE(m.forward(std::vector<uint32_t>{1, 2}, 0).ok());
  auto gap = m.forward(std::vector<uint32_t>{1}, 5);
  ASSERT_FALSE(gap.ok());
  EXPECT_EQ(gap.error(), "position 5 leaves a gap after the kept positions");
}

TEST(Qwen2Forward, RefusesBrokenNetworks) {
  struct Case {
    const char* what;
    // The writer is built from the spec before this runs, so a change to the spec reaches the file
    // only if the writer is rebuilt too.
    std::function<void(TinyQwen2&, testing::GgufWriter&)> change;
    const char* expected;
  };
  auto rebuild_without = [](TinyQwen2& s, testing::GgufWriter& w, const std::string& name) {
    s.tensors.erase(name);
    w = s.writer();
  };
  const std::vector<Case> cases = {
      {"missing bias", [&](TinyQwen2& s, auto& w) { rebuild_without(s, w, "blk.1.attn_k.bias"); },
       "tensor 'blk.1.attn_k.bias' is missing"},
      {"wrong shape",
       [](TinyQwen2& s, auto& w) {
         // Both shapes hold 6144 values, so a check of the size alone would not notice the swap.
         s.tensors["blk.0.ffn_up.weight"].dims = {96, 64};
         w = s.writer();
       },
       "tensor 'blk.0.ffn_up.weight' has shape [96, 64], expected [64, 96]"},
      {"other architecture",
       [](TinyQwen2&, auto& w) {
         // With nothing but the architecture in the file, its name must be judged before any other
         // key is found missing.
         w = testing::GgufWriter();
         w.add_string("general.architecture", "llama");
       },
       "unsupported model architecture 'llama' (expected qwen2)"},
      {"bad head count",
       [](TinyQwen2& s, auto& w) {
         s.heads = 5;
         w = s.writer();
       },
       "head counts do not divide the embedding width"},
  };
  for (const Case& c : cases) {
    LlmTestDir dir;
    TinyQwen2 spec;
    spec.randomize(6);
    testing::GgufWriter w = spec.writer();
    c.change(spec, w);
    ASSERT_TRUE(w.write(dir.file("m.gguf")));
    auto model = load_model(dir.file("m.gguf"));
    ASSERT_FALSE(model.ok()) << c.what;
    EXPECT_EQ(model.error(), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kavrin::llm
