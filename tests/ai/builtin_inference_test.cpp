/*
 * Runs the built-in model end to end on tiny GGUF models and a small tokenizer written into a test
 * folder. Some tests go through call_builtin_in, where a slot carries the loaded model, its path
 * and the cancel flag from one request to the next; others create a BuiltinInference directly and
 * call generate on it. Events pass through a sink into a Recorder, so their order can be compared
 * with the reply. Weights set to favour one token make exact texts and counts predictable. A load
 * needs tokenizer.json beside the model, so it is written first.
 */
#include "ai/builtin_inference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "ai/builtin_model_slot.hpp"
#include "platform/llm/greedy.hpp"
#include "platform/llm/llm_test_dir.hpp"
#include "platform/llm/quantize.hpp"
#include "support/small_tokenizer.hpp"
#include "support/tiny_qwen2.hpp"

namespace kavrin::ai {
namespace {

using kavrin::testing::LlmTestDir;
using kavrin::testing::TinyQwen2;

// These ids must agree with the small tokenizer. 302 is the second id that builtin_stop_ids finds
// there, so a model answering it stops at once; 301 is special but no stop id, so generation runs
// on.
constexpr uint32_t kImEnd = 302;
constexpr uint32_t kImStart = 301;
const std::string kPrompt = "<|im_start|>user\nhello<|im_end|>\n<|im_start|>assistant\n";

struct Event {
  std::string name;
  std::string text;
};

// Collects events; the payload is decoded back from its JSON string.
struct Recorder {
  // The sink holds this lock while it appends and while it calls on_event. progress() and tokens()
  // take no lock, which lets on_event call them: std::mutex is not recursive, so locking there
  // would deadlock.
  std::mutex mutex;
  std::vector<Event> events;
  // Runs after the event is stored, so a hook that counts tokens already sees the current one. It
  // may stay empty.
  std::function<void(const Event&)> on_event;
  EventSink sink() {
    // The sink keeps a pointer to this Recorder, so the Recorder must stay in place and outlive
    // each request that uses it.
    return [this](std::string_view name, std::string_view payload) {
      // Parsing throws when a payload is not JSON, and get throws when it is not a JSON string, so
      // a malformed event fails the test.
      Event e{std::string(name), nlohmann::json::parse(payload).get<std::string>()};
      std::lock_guard lock(mutex);
      events.push_back(e);
      if (on_event) on_event(e);
    };
  }
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const Event& e : events)
      if (e.name == "ai-progress") out.push_back(e.text);
    return out;
  }
  std::vector<std::string> tokens() const {
    std::vector<std::string> out;
    for (const Event& e : events)
      if (e.name == "ai-token") out.push_back(e.text);
    return out;
  }
};

// A one-layer model that picks `token` whatever the prompt. The vocabulary of 310 covers the
// special ids up to 302, the width of 32 fills whole blocks of the quantized types used here, and
// the context of 1024 leaves room for the prompt plus 512 generated tokens.
TinyQwen2 answering(uint32_t token) {
  TinyQwen2 m;
  m.vocabulary = 310;
  m.embedding = 32;
  m.heads = 2;
  m.kv_heads = 1;
  m.feed_forward = 32;
  m.layers = 1;
  m.context = 1024;
  m.always_answer(token);
  return m;
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement, before
// a model load reads it.
void write_tokenizer(const LlmTestDir& dir) { std::ofstream(dir.file("tokenizer.json")) << testing::small_tokenizer().dump(); }

// Encodes the prompt with the same tokenizer data the tests write to disk, so the expected count
// follows the tokenizer instead of being a fixed number.
size_t prompt_tokens() {
  auto t = llm::BpeTokenizer::load_json(testing::small_tokenizer().dump());
  return t->encode(kPrompt, true)->size();
}

// Four requests share one slot, and each depends on what the one before left loaded: a, a again,
// b, then a failed attempt to go back to a.
TEST(BuiltinModel, ImmediateStopAndTheLoadOnceRule) {
  LlmTestDir dir;
  write_tokenizer(dir);
  ASSERT_TRUE(answering(kImEnd).write(dir.file("a.gguf"), llm::TensorType::Q8_0));
  ASSERT_TRUE(answering('x').write(dir.file("b.gguf")));
  BuiltinModelSlot slot;
  const std::string n = std::to_string(prompt_tokens());

  Recorder first;
  // The first token chosen is the stop id. It ends the generation without being counted, decoded
  // or sent, hence the empty text, zero tokens out and no token event.
  auto reply = call_builtin_in(slot, dir.path(), first.sink(), kPrompt, "a.gguf");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->text, "");
  EXPECT_EQ(reply->tokens_out, 0u);
  EXPECT_EQ(std::to_string(reply->tokens_in), n);
  // The whole list is compared, so adding, rewording or reordering a progress message breaks this
  // test.
  EXPECT_EQ(first.progress(), (std::vector<std::string>{
                                  "Loading local model a.gguf (this may take a moment)...", "Model loaded.",
                                  "Tokenizing prompt...", "Prompt tokens: " + n, "Prefilling prompt (batch forward)...",
                                  "Prefill done. Starting generation...", "Generation complete."}));
  EXPECT_TRUE(first.tokens().empty());
  EXPECT_EQ(*slot.loaded_model_path->value, dir.file("a.gguf"));

  // Same folder and file as before: the loading messages are skipped and the request starts at
  // tokenizing.
  Recorder second;
  ASSERT_TRUE(call_builtin_in(slot, dir.path(), second.sink(), kPrompt, "a.gguf").ok());
  ASSERT_FALSE(second.progress().empty());
  EXPECT_EQ(second.progress().front(), "Tokenizing prompt...");

  // Another file loads again, and a file that fails to load leaves the loaded one in place.
  Recorder third;
  ASSERT_TRUE(call_builtin_in(slot, dir.path(), third.sink(), kPrompt, "b.gguf").ok());
  EXPECT_EQ(third.progress().front(), "Loading local model b.gguf (this may take a moment)...");
  EXPECT_EQ(*slot.loaded_model_path->value, dir.file("b.gguf"));
  // Since b is the loaded model, asking for a forces a new load, which now fails for want of the
  // tokenizer. Asking for b here would not show this, as it is already loaded.
  std::filesystem::remove(dir.file("tokenizer.json"));
  Recorder fourth;
  auto missing = call_builtin_in(slot, dir.path(), fourth.sink(), kPrompt, "a.gguf");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "tokenizer.json not found in the models folder. Please place it next to model.gguf");
  // The loading message goes out before the tokenizer is looked for, so a failed load still leaves
  // this one event.
  EXPECT_EQ(fourth.progress(), std::vector<std::string>{"Loading local model a.gguf (this may take a moment)..."});
  EXPECT_EQ(*slot.loaded_model_path->value, dir.file("b.gguf"));
  ASSERT_NE(slot.builtin_model->value, nullptr);
}

// With no stop id ever chosen, only the default limit of 512 tokens ends the request, and reaching
// it counts as success rather than as an error.
TEST(BuiltinModel, NeverStoppingEndsAtTheLimit) {
  LlmTestDir dir;
  write_tokenizer(dir);
  ASSERT_TRUE(answering('x').write(dir.file("model.gguf")));
  BuiltinModelSlot slot;
  Recorder r;
  // No file name means model.gguf in the given folder.
  auto reply = call_builtin_in(slot, dir.path(), r.sink(), kPrompt, std::nullopt);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->tokens_out, 512u);
  EXPECT_EQ(reply->text, std::string(512, 'x'));
  EXPECT_EQ(r.tokens(), std::vector<std::string>(512, "x"));
  std::vector<std::string> generated;
  for (const std::string& p : r.progress())
    if (p.rfind("Generated ", 0) == 0) generated.push_back(p);
  // One message per ten tokens: 512 / 10 gives 51 whole tens, the last at 510. The remaining two
  // tokens bring no message of their own.
  ASSERT_EQ(generated.size(), 51u);
  EXPECT_EQ(generated.front(), "Generated 10 tokens...");
  EXPECT_EQ(generated.back(), "Generated 510 tokens...");
  EXPECT_EQ(r.progress().back(), "Generation complete.");
  // The first generated token is the first event after the prefill.
  auto it = std::find_if(r.events.begin(), r.events.end(), [](const Event& e) { return e.text == "Prefill done. Starting generation..."; });
  ASSERT_NE(it + 1, r.events.end());
  EXPECT_EQ((it + 1)->name, "ai-token");
}

TEST(BuiltinModel, CancelBeforePrefillAndMidGeneration) {
  LlmTestDir dir;
  write_tokenizer(dir);
  ASSERT_TRUE(answering('x').write(dir.file("model.gguf")));
  BuiltinModelSlot slot;
  {
    // The flag is raised before the request starts and still takes effect, so call_builtin_in does
    // not clear it on entry; whoever starts a new request has to.
    slot.cancel_flag->store(true);
    Recorder r;
    auto reply = call_builtin_in(slot, dir.path(), r.sink(), kPrompt, std::nullopt);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Generation cancelled by user");
    // The prompt has been tokenized but the prefill message never appears, which places the check
    // between those two steps.
    EXPECT_EQ(r.progress().back(), "Prompt tokens: " + std::to_string(prompt_tokens()));
    EXPECT_TRUE(r.tokens().empty());
  }
  {
    // Lowered by hand, or the second request would end as early as the first did.
    slot.cancel_flag->store(false);
    Recorder r;
    r.on_event = [&](const Event& e) {
      // Runs inside the sink, on the generating thread, once the fifth "x" is stored. The flag is
      // seen before a sixth token is sent, so exactly five remain.
      if (e.name == "ai-token" && e.text == "x" && r.tokens().size() == 5) slot.cancel_flag->store(true, std::memory_order_release);
    };
    auto reply = call_builtin_in(slot, dir.path(), r.sink(), kPrompt, std::nullopt);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Generation cancelled by user");
    EXPECT_EQ(r.tokens().size(), 5u);
    EXPECT_NE(r.progress().back(), "Generation complete.");
  }
}

TEST(BuiltinModel, SpecialTokensCountAndStopIdsFallBack) {
  LlmTestDir dir;
  write_tokenizer(dir);
  // Each chosen token is special but not a stop id. It decodes to nothing, yet it uses up the
  // limit and still sends an event, so 12 steps give 12 empty pieces and an empty text.
  ASSERT_TRUE(answering(kImStart).write(dir.file("model.gguf")));
  auto inference = BuiltinInference::create(dir.file("model.gguf"), 2);
  ASSERT_TRUE(inference.ok()) << inference.error();
  Recorder r;
  std::atomic<bool> cancel{false};
  // The last argument replaces the default limit of 512, which keeps the run short.
  auto reply = (*inference)->generate(kPrompt, r.sink(), cancel, 12);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->tokens_out, 12u);
  EXPECT_EQ(reply->text, "");
  EXPECT_EQ(r.tokens(), std::vector<std::string>(12, ""));
  EXPECT_EQ((*inference)->generate("", r.sink(), cancel, 12).error(), "Empty prompt");

  auto plain = testing::small_tokenizer();
  // Without added tokens neither stop marker can be looked up, so the fixed ids 0 and 151645 are
  // returned. The second lies far outside the 310-token vocabulary of these models.
  plain["added_tokens"] = nlohmann::ordered_json::array();
  auto without = llm::BpeTokenizer::load_json(plain.dump());
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(builtin_stop_ids(*without), std::make_pair(0u, 151645u));
  auto with = llm::BpeTokenizer::load_json(testing::small_tokenizer().dump());
  EXPECT_EQ(builtin_stop_ids(*with), std::make_pair(300u, 302u));
}

// The answer is decoded from the whole sequence: a character split over two
// tokens survives in the text while each piece alone shows U+FFFD.
TEST(BuiltinModel, AnswerKeepsCharactersSplitAcrossTokens) {
  LlmTestDir dir;
  write_tokenizer(dir);
  // The token given here does not matter for the answer, because the embedding and output tables
  // are both rewritten below.
  TinyQwen2 m = answering(0);
  const uint32_t lead = 0xC3, trail = 0xA9;  // "é" in UTF-8
  auto& embd = m.tensors["token_embd.weight"].values;
  auto& out = m.tensors["output.weight"].values;
  std::fill(embd.begin(), embd.end(), 0.0f);
  std::fill(out.begin(), out.end(), 0.0f);
  // Builds a two-state machine. The lead byte embeds along axis 0 and each other token along axis
  // 1; the output rows then score the trail byte on axis 0 and the lead byte on axis 1.
  for (uint32_t t = 0; t < m.vocabulary; ++t) embd[t * m.embedding + (t == lead ? 0 : 1)] = 1.0f;
  out[trail * m.embedding + 0] = 1.0f;  // after the lead byte comes the trail byte
  out[lead * m.embedding + 1] = 1.0f;   // after anything else comes the lead byte
  ASSERT_TRUE(m.write(dir.file("model.gguf")));
  auto inference = BuiltinInference::create(dir.file("model.gguf"), 1);
  ASSERT_TRUE(inference.ok()) << inference.error();
  Recorder r;
  std::atomic<bool> cancel{false};
  auto reply = (*inference)->generate(kPrompt, r.sink(), cancel, 6);
  ASSERT_TRUE(reply.ok()) << reply.error();
  // The prompt ends in a newline, not the lead byte, so the answer starts with C3 and alternates:
  // C3 A9 C3 A9 C3 A9. Six tokens make three characters.
  EXPECT_EQ(reply->text, "ééé");
  // Half a character is not valid UTF-8, so each of the six pieces is sent as the replacement
  // character, here written as its three bytes.
  EXPECT_EQ(r.tokens(), std::vector<std::string>(6, "\xEF\xBF\xBD"));
}

// One Recorder serves all the refused calls, so the single check for no events after the loop
// covers each of them. The folder holds no model at any point.
TEST(BuiltinModel, RefusesNamesAndMissingFilesBeforeAnyEvent) {
  LlmTestDir dir;
  BuiltinModelSlot slot;
  Recorder r;
  auto missing = call_builtin_in(slot, dir.path(), r.sink(), kPrompt, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Model file not found: " + dir.file("model.gguf"));
  // An empty name is what the pages send when no model is installed.
  auto none = call_builtin_in(slot, dir.path(), r.sink(), kPrompt, std::string());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No model is installed for the built-in AI. Put a .gguf model file and its tokenizer.json into the models folder, " +
                              dir.path().string() +
                              ", then open the AI tab again and choose the model. \"Open Models Folder\" under Settings > AI Assistant opens that folder.");
  // Covers the folder itself, its parent, a relative escape, an absolute path, a nested path and
  // an embedded NUL. The explicit length 3 keeps the NUL and the "b" after it, which a plain C
  // string would cut off.
  for (const std::string& name : {std::string("."), std::string(".."), std::string("../x.gguf"),
                                  std::string("/etc/passwd"), std::string("a/b"), std::string("a\0b", 3)}) {
    auto refused = call_builtin_in(slot, dir.path(), r.sink(), kPrompt, name);
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_EQ(refused.error(), "Invalid model file name: it must name a file directly inside the models folder");
  }
  EXPECT_TRUE(r.events.empty());
  EXPECT_FALSE(slot.loaded_model_path->value.has_value());

  // The models folder lives in the home folder.
  const char* old_home = std::getenv("HOME");
  // Copied before setenv, since changing the variable may invalidate the pointer getenv returned.
  std::string saved = old_home ? old_home : "";
  setenv("HOME", dir.path().c_str(), 1);
  auto from_home = call_builtin(slot, r.sink(), kPrompt, std::nullopt);
  // Put back before the assertions, because a failing ASSERT returns from the test at once and
  // would leave later tests with the wrong home folder.
  if (old_home) setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(from_home.ok());
  EXPECT_EQ(from_home.error(), "Model file not found: " + dir.file(".kavrinex/models/model.gguf"));
}

// Each damaged file differs from a loadable one in a single way, so the error text can be tied to
// one check of the loader.
TEST(BuiltinModel, LoadErrorsCarryTheirTexts) {
  LlmTestDir dir;
  write_tokenizer(dir);
  std::vector<uint8_t> good = answering('x').writer().bytes();
  // The first 100 bytes keep the header with its counts but lose most of the entries those counts
  // announce, so the metadata count is refused against the file size.
  std::ofstream(dir.file("truncated.gguf"), std::ios::binary).write(reinterpret_cast<const char*>(good.data()), 100);
  std::vector<uint8_t> past = good;
  past.resize(good.size() - 1);  // the last tensor's data (the embedding's) now runs past the end
  std::ofstream(dir.file("short.gguf"), std::ios::binary).write(reinterpret_cast<const char*>(past.data()), static_cast<std::streamsize>(past.size()));
  // A tensor whose offset points past the end of the file.
  std::vector<uint8_t> far = good;
  const std::string far_name = "blk.0.ffn_down.weight";
  // Finds where the tensor's name is stored in the file; its description follows directly after
  // the name.
  const size_t at = static_cast<size_t>(std::search(far.begin(), far.end(), far_name.begin(), far_name.end()) - far.begin());
  // 1 GiB is far beyond this tiny file, and as a multiple of 32 it respects the default GGUF
  // alignment, so only the range is wrong.
  const uint64_t far_offset = uint64_t{1} << 30;
  // After the name come a 4-byte dimension count, two 8-byte dimensions and a 4-byte type, then
  // the offset. The name has 21 characters, so the offset starts 21 + 24 = 45 bytes after `at`.
  std::memcpy(far.data() + at + far_name.size() + 4 + 2 * 8 + 4, &far_offset, 8);
  std::ofstream(dir.file("far.gguf"), std::ios::binary).write(reinterpret_cast<const char*>(far.data()), static_cast<std::streamsize>(far.size()));
  TinyQwen2 broken = answering('x');
  // The file itself stays well formed, so reading it succeeds and the failure comes later, when
  // the weights are gathered by name.
  broken.tensors.erase("blk.0.ffn_down.weight");
  ASSERT_TRUE(broken.write(dir.file("broken.gguf")));
  // A folder exists under the requested name, so this case reaches a different system error from
  // that of a missing file.
  std::filesystem::create_directory(dir.file("folder.gguf"));
  struct Case {
    const char* file;
    std::string error;
  };
  const Case cases[] = {
      {"nothing.gguf", "Failed to open model file: No such file or directory"},
      {"folder.gguf", "Failed to open model file: Is a directory"},
      {"truncated.gguf", "Failed to read GGUF file: metadata count exceeds the file size"},
      {"short.gguf", "Failed to read GGUF file: data of tensor 'token_embd.weight' runs past the end of the file"},
      {"far.gguf", "Failed to read GGUF file: data of tensor 'blk.0.ffn_down.weight' runs past the end of the file"},
      {"broken.gguf", "Failed to load model weights: tensor 'blk.0.ffn_down.weight' is missing"},
  };
  for (const Case& c : cases) {
    auto r = BuiltinInference::create(dir.file(c.file), 1);
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_EQ(r.error(), c.error) << c.file;
  }
  // A sound model is written so that the tokenizer is the only thing left to fail; the next line
  // replaces the valid tokenizer.json.
  ASSERT_TRUE(answering('x').write(dir.file("model.gguf")));
  std::ofstream(dir.file("tokenizer.json")) << R"({"model": {"type": "Unigram", "vocab": []}})";
  auto bad_tokenizer = BuiltinInference::create(dir.file("model.gguf"), 1);
  ASSERT_FALSE(bad_tokenizer.ok());
  EXPECT_EQ(bad_tokenizer.error(), "Failed to load tokenizer: unsupported model type 'Unigram'");
}

// Writes `model` over `path` in place, as `cp` does: same inode, new length and contents.
void overwrite_in_place(const std::string& path, const TinyQwen2& model, llm::TensorType type) {
  const std::vector<uint8_t> bytes = model.writer(type).bytes();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The path stays the same but the file does not: a copy over the loaded file
// (shorter than it, which a shared mapping would turn into a SIGBUS) and a
// rename of a same-sized file into place are both read again.
TEST(BuiltinModel, AFileReplacedUnderTheSamePathIsReadAgain) {
  LlmTestDir dir;
  write_tokenizer(dir);
  const std::string path = dir.file("model.gguf");
  ASSERT_TRUE(answering(kImEnd).write(path));
  BuiltinModelSlot slot;
  Recorder first;
  auto empty = call_builtin_in(slot, dir.path(), first.sink(), kPrompt, std::nullopt);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->text, "");

  overwrite_in_place(path, answering('x'), llm::TensorType::Q4_0);
  // Guards the setup: the copy has to be shorter than the loaded file, or the forward call below
  // would not show that the old model is independent of it.
  ASSERT_LT(std::filesystem::file_size(path), answering(kImEnd).writer().bytes().size());
  Recorder second;
  // The model read before still computes over its own copy of the weights.
  const std::vector<uint32_t> ids{1, 2, 3};
  // Must run before the next request, which replaces the model in the slot.
  EXPECT_TRUE(slot.builtin_model->value->model().forward(ids, 0).ok());
  auto copied = call_builtin_in(slot, dir.path(), second.sink(), kPrompt, std::nullopt);
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(second.progress().front(), "Loading local model model.gguf (this may take a moment)...");
  EXPECT_EQ(copied->text, std::string(512, 'x'));

  // Same size, same path, another inode.
  ASSERT_TRUE(answering('y').write(dir.file("next.gguf"), llm::TensorType::Q4_0));
  ASSERT_EQ(std::filesystem::file_size(dir.file("next.gguf")), std::filesystem::file_size(path));
  // The rename puts a different file under the same name with an equal size, so comparing path and
  // size alone would keep the old model and answer "x".
  std::filesystem::rename(dir.file("next.gguf"), path);
  Recorder third;
  auto renamed = call_builtin_in(slot, dir.path(), third.sink(), kPrompt, std::nullopt);
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  EXPECT_EQ(third.progress().front(), "Loading local model model.gguf (this may take a moment)...");
  EXPECT_EQ(renamed->text, std::string(512, 'y'));

  // Unchanged, it is not read again.
  Recorder fourth;
  // Guards the opposite mistake: a check that always reported a change would pass the steps above
  // but reload here.
  ASSERT_TRUE(call_builtin_in(slot, dir.path(), fourth.sink(), kPrompt, std::nullopt).ok());
  EXPECT_EQ(fourth.progress().front(), "Tokenizing prompt...");
}

// Scores that are not numbers end the generation with a clear text instead of
// answering whichever token the comparison happened to keep.
TEST(BuiltinModel, NonFiniteScoresFailTheGeneration) {
  LlmTestDir dir;
  write_tokenizer(dir);
  for (float broken : {std::nanf(""), INFINITY}) {
    TinyQwen2 m = answering('x');
    // Damages the first weight in the output row of 'x'. A NaN spreads through the sum; infinity
    // gives an infinite product, or NaN when the value it meets is zero. One bad score in 310 must
    // be enough.
    m.tensors["output.weight"].values['x' * m.embedding] = broken;
    ASSERT_TRUE(m.write(dir.file("model.gguf")));
    auto inference = BuiltinInference::create(dir.file("model.gguf"), 1);
    ASSERT_TRUE(inference.ok()) << inference.error();
    Recorder r;
    std::atomic<bool> cancel{false};
    auto reply = (*inference)->generate(kPrompt, r.sink(), cancel, 8);
    ASSERT_FALSE(reply.ok()) << broken;
    EXPECT_EQ(reply.error(),
              "The model produced scores that are not finite numbers (NaN or infinity); the model file may be damaged");
    // The scores are checked before a token is picked, so nothing is sent, not even a first piece.
    EXPECT_TRUE(r.tokens().empty());
    EXPECT_NE(r.progress().back(), "Generation complete.");
  }
  // Equal highest scores go to the highest id.
  EXPECT_EQ(*llm::greedy_token({0.5f, 2.0f, -1.0f, 2.0f, 1.0f}), 3u);
  // A lone negative score still wins, so the search must not start from a best score of zero.
  EXPECT_EQ(*llm::greedy_token({-3.0f}), 0u);
}

// A damaged file of a quantized type fails like a damaged float file: a NaN
// or infinite norm weight, or a NaN block scale, must not vanish in the
// activations' integer blocks and leave an answer that looks sound. Both the
// prefill and a single decoding step are checked.
TEST(BuiltinModel, DamagedQuantizedWeightsFailTheGeneration) {
  LlmTestDir dir;
  write_tokenizer(dir);
  const std::string damaged_text =
      "The model produced scores that are not finite numbers (NaN or infinity); the model file may be damaged";
  // A half-precision NaN: the exponent bits are all set and the fraction is not zero. Block scales
  // are stored in this 16-bit form.
  constexpr uint16_t kHalfNan = 0x7E00;
  struct Damage {
    const char* name;
    const char* tensor;  // "": the sound file
    float value;         // over one norm weight; NaN block scale where the tensor is a matrix
  };
  // The names with blk.1 need the two layers set below; with fewer, the edit would find no such
  // tensor and the file would stay sound.
  const Damage damages[] = {
      {"sound", "", 0.0f},
      {"NaN attention norm", "blk.0.attn_norm.weight", NAN},
      {"infinite attention norm", "blk.0.attn_norm.weight", INFINITY},
      {"NaN feed-forward norm", "blk.1.ffn_norm.weight", NAN},
      {"NaN output norm", "output_norm.weight", NAN},
      {"NaN block scale in ffn_down", "blk.0.ffn_down.weight", NAN},
      {"NaN block scale in the last ffn_down", "blk.1.ffn_down.weight", NAN},
      {"NaN block scale in attn_q", "blk.1.attn_q.weight", NAN},
  };
  for (llm::TensorType type : {llm::TensorType::Q8_0, llm::TensorType::Q4_K, llm::TensorType::Q4_0}) {
    TinyQwen2 m;
    m.vocabulary = 310;
    m.embedding = 256;  // whole Q4_K super-blocks
    m.feed_forward = 256;
    m.heads = 4;
    m.kv_heads = 2;
    m.layers = 2;
    m.randomize(7);
    const auto info = llm::tensor_type_info(static_cast<uint32_t>(type));
    for (const Damage& d : damages) {
      const std::string label = llm::tensor_type_name(static_cast<uint32_t>(type)) + std::string(": ") + d.name;
      // Changes the stored bytes after conversion, so the damage reaches the file exactly as
      // written here instead of passing through the quantizer. The empty name of the sound case
      // matches no tensor.
      auto edit = [&](const std::string& name, std::vector<uint8_t>& stored) {
        if (name != d.tensor) return;
        // Norm weights stay floats even in a quantized file. Four bytes per value therefore marks
        // a float tensor, and a smaller size marks one stored in blocks.
        if (stored.size() == m.tensors[name].values.size() * sizeof(float)) {
          std::memcpy(stored.data() + 5 * sizeof(float), &d.value, sizeof(float));
        } else {
          // The scale leads every block of these types: the third block of the second row.
          const size_t at = llm::row_bytes(type, m.tensors[name].dims[0]) + 2 * info->block_bytes;
          // For Q8_0 a row of 256 values is 8 blocks of 34 bytes, so the scale sits at 272 + 68 =
          // 340. A Q4_K row is a single block, so there the same sum reaches the fourth row.
          std::memcpy(stored.data() + at, &kHalfNan, 2);
        }
      };
      ASSERT_TRUE(m.writer(type, edit).write(dir.file("model.gguf"))) << label;
      auto inference = BuiltinInference::create(dir.file("model.gguf"), 2);
      ASSERT_TRUE(inference.ok()) << label << ": " << inference.error();
      Recorder r;
      std::atomic<bool> cancel{false};
      auto reply = (*inference)->generate(kPrompt, r.sink(), cancel, 4);
      const std::vector<uint32_t> one{7};
      // A one-token input takes the single-step path, while the prompt above goes through the
      // batched prefill; damage must show in both.
      auto step = (*inference)->model().forward(one, 0);
      // The forward pass succeeds even on damaged weights. Refusing bad scores is left to
      // greedy_token, so a caller that skips it would not notice them.
      ASSERT_TRUE(step.ok()) << label << ": " << step.error();
      auto token = llm::greedy_token(*step);
      // The sound file is the control: without it, a check that rejected each quantized model
      // would pass. Its text is not compared, since the weights are random.
      if (*d.tensor == '\0') {
        EXPECT_TRUE(reply.ok()) << label << ": " << reply.error();
        EXPECT_TRUE(token.ok()) << label << ": " << token.error();
        continue;
      }
      ASSERT_FALSE(reply.ok()) << label << " answered \"" << reply->text << "\"";
      EXPECT_EQ(reply.error(), damaged_text) << label;
      EXPECT_TRUE(r.tokens().empty()) << label;
      ASSERT_FALSE(token.ok()) << label << ": one decoding step chose " << *token;
      EXPECT_EQ(token.error(), damaged_text) << label;
    }
  }
}

// A second request waits for the first to finish: their events never interleave.
TEST(BuiltinModel, RequestsRunOneAtATime) {
  LlmTestDir dir;
  write_tokenizer(dir);
  ASSERT_TRUE(answering('x').write(dir.file("model.gguf")));
  BuiltinModelSlot slot;
  std::mutex mutex;
  std::vector<int> order;
  auto sink_for = [&](int who) {
    // `who` is captured by value because it is a parameter that ends when sink_for returns; the
    // mutex and the list are shared by reference and outlive both threads, which are joined below.
    return EventSink([&, who](std::string_view, std::string_view) {
      std::lock_guard lock(mutex);
      order.push_back(who);
    });
  };
  std::thread a([&] { EXPECT_TRUE(call_builtin_in(slot, dir.path(), sink_for(1), kPrompt, std::nullopt).ok()); });
  std::thread b([&] { EXPECT_TRUE(call_builtin_in(slot, dir.path(), sink_for(2), kPrompt, std::nullopt).ok()); });
  a.join();
  b.join();
  // Counts the places where the sender changes. Either thread may go first, so 1…1 2…2 and 2…2 1…1
  // both give one change; an interleaved order gives at least two, and a missing sender gives
  // none.
  int changes = 0;
  for (size_t i = 1; i < order.size(); ++i) changes += order[i] != order[i - 1];
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace kavrin::ai
