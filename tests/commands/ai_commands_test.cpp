// The AI commands through the dispatcher, with every back end: the cloud
// services and Ollama are loopback stand-ins, the built-in model a small
// GGUF written by the test. Connections are SQLite files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "ai/ai_manager.hpp"
#include "commands/dispatcher.hpp"
#include "db/schema_cache_manager.hpp"
#include "db_manager/db_manager.hpp"
#include "fakes/model_service_server.hpp"
#include "platform/credentials/in_memory_credential_store.hpp"
#include "support/app_fixture.hpp"
#include "support/small_tokenizer.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_qwen2.hpp"
#include "workspace/config_manager.hpp"
#include "workspace/settings_manager.hpp"

namespace kavrin {
namespace {

using testing::FakeModelService;

// Each entry exercises one rule of prompt building: a table with columns and a line break in its
// description, a view with null columns, a function, and a table in another catalog and schema
// with an empty column list. Columns carry only a name and a type, with no key information.
constexpr const char* kListing =
    R"([{"name":"orders","objectType":"table","schema":"main","catalog":"shop","description":"Customer orders\nsince 2020",)"
    R"("parent":null,"columns":[{"name":"id","dataType":"INTEGER"},{"name":"customer_id","dataType":"INTEGER"}]},)"
    R"({"name":"v_sum","objectType":"view","schema":"main","catalog":"shop","description":null,"parent":null,"columns":null},)"
    R"({"name":"f","objectType":"function","schema":"main","catalog":"shop","description":null,"parent":null,"columns":null},)"
    R"({"name":"other","objectType":"table","schema":"aux","catalog":"crm","description":null,"parent":null,"columns":[]}])";

// The constructor body runs once all members exist, so the folder and the loopback service are
// ready when the managers are given their paths and origins. A test changes settings through
// set(), calls a command through answer() or generate(), then checks the reply, the prompt the
// service received and the events published on the way.
class AiCommands : public ::testing::Test {
 protected:
  AiCommands() {
    auto credentials = std::make_shared<InMemoryCredentialStore>();
    settings = std::make_shared<SettingsManager>(dir / "settings.json", credentials);
    cache = std::make_shared<SchemaCacheManager>(settings->get_app_data_path().value());
    EXPECT_TRUE(cache->init().ok());
    ai::AiManager::Options options;
    // All three origins are the same loopback service, so whichever back end is chosen, its
    // request lands in the one list that last_user_prompt() reads.
    options.origins = {service.origin(), service.origin(), service.origin()};
    options.models_folder = dir / "home" / ".kavrinex" / "models";
    ai = std::make_shared<ai::AiManager>(options);
    app.state.manage(settings);
    app.state.manage(std::make_shared<DbManager>());
    app.state.manage(std::make_shared<ConfigManager>(credentials));
    app.state.manage(cache);
    app.state.manage(ai);
    // The subscriber and take_events() share events_mutex, so an event published from another
    // thread cannot collide with a test reading the list. Payloads are taken as strings, and get
    // throws on another JSON type.
    app.events.subscribe([this](const app::Event& e) {
      std::lock_guard lock(events_mutex);
      events.push_back(e.name + " " + e.payload.get<std::string>());
    });
    dispatcher = std::make_unique<commands::CommandDispatcher>(
        std::make_shared<commands::CommandTable>(commands::build_command_table()), app.handle);

    ConnectionConfig c;
    c.id = "lite";
    c.name = "Lite";
    c.db_type = DbType::SQLite;
    // This path is only saved here and the file is not created. Tests that rely on the cached
    // listing need neither the file nor an open connection.
    c.host = (dir / "shop.sqlite").string();
    EXPECT_TRUE(app.state.try_get<ConfigManager>()->save_connection(settings->get_app_data_path().value(), c).ok());
    EXPECT_TRUE(cache->set_cache("lite", kListing).ok());
  }

  // Loads, changes and writes back, so settings from an earlier call in the same test stay in
  // force unless the new change overwrites them. A failed ASSERT leaves only this helper, not the
  // calling test.
  void set(const std::function<void(AppSettings&)>& change) {
    AppSettings s = settings->load_settings().value();
    change(s);
    ASSERT_TRUE(settings->write_settings(s).ok());
  }

  // Folds success and failure into one string, so a single comparison checks both the outcome and
  // the exact text.
  std::string answer(std::string_view name, const Json& args = Json::object()) {
    auto reply = dispatcher->invoke(name, args);
    return reply.ok() ? "ok " + reply.value() : "err " + reply.error();
  }

  // The reply with its measured time set to 0.
  std::string generate(const Json& args) {
    std::string reply = answer("generate_ai_sql", args);
    // Replaces everything from the key up to the next comma, which stays: `"timeMs":37,"model"`
    // becomes `"timeMs":0,"model"`. This relies on another field following the time. Error replies
    // lack the key and pass through unchanged.
    const size_t at = reply.find("\"timeMs\":");
    if (at != std::string::npos) {
      const size_t end = reply.find(',', at);
      reply.replace(at, end - at, "\"timeMs\":0");
    }
    return reply;
  }

  // Looks at the latest request only. One request shape holds the text under contents and parts,
  // the others in a messages list, where the first entry with the user role is taken. With no
  // request at all the result is empty.
  std::string last_user_prompt() {
    auto got = service.received();
    if (got.empty()) return "";
    Json body = Json::parse(got.back().body);
    if (body.contains("contents")) return body["contents"][0]["parts"][0]["text"];
    for (const auto& m : body["messages"])
      if (m["role"] == "user") return m["content"];
    return "";
  }

  // Empties the list as it returns it, so each check sees just the events published since the
  // previous call.
  std::vector<std::string> take_events() {
    std::lock_guard lock(events_mutex);
    return std::exchange(events, {});
  }

  // Members are destroyed in reverse order, so this folder, declared first, outlives the managers
  // and the dispatcher that work on files inside it.
  testing::TempDir dir;
  FakeModelService service;
  std::shared_ptr<SettingsManager> settings;
  std::shared_ptr<SchemaCacheManager> cache;
  std::shared_ptr<ai::AiManager> ai;
  testing::AppFixture app;
  std::unique_ptr<commands::CommandDispatcher> dispatcher;
  std::mutex events_mutex;
  std::vector<std::string> events;
};

const std::string kQuestion = "How many orders?";
// What kListing must turn into: the function is dropped, which leaves 3 entries, the line break in
// the description becomes a space, and null and empty column lists both give `()`. As the listing
// has only names and types, the [PK] and [FK] marks follow from the column names.
const std::string kUserPrompt =
    "Database schema:\norders: (id:INTEGER [PK], customer_id:INTEGER [FK]) -- Customer orders since 2020\n"
    "v_sum: ()\nother: ()\n\nQuestion: How many orders?";

TEST_F(AiCommands, EveryBackEndAnswersThroughTheCommand) {
  // A null member means the setting is absent. The SQL number and token counts differ between the
  // service's answers, so the reply shows which back end was used: with no mode set it is the same
  // one as for "integrated", with a default model name.
  struct Case {
    const char* mode;
    const char* provider;
    const char* model_setting;
    std::string reply;
  } cases[] = {
      {nullptr, nullptr, nullptr,
       R"({"sql":"SELECT 4","tokensIn":14,"tokensOut":6,"timeMs":0,"model":"qwen2.5:7b","tableCount":3})"},
      {"integrated", nullptr, "llama3:8b",
       R"({"sql":"SELECT 4","tokensIn":14,"tokensOut":6,"timeMs":0,"model":"llama3:8b","tableCount":3})"},
      {"cloud", "openai", "gpt-x",
       R"({"sql":"SELECT 1","tokensIn":11,"tokensOut":3,"timeMs":0,"model":"gpt-x","tableCount":3})"},
      {"cloud", "claude", nullptr,
       R"({"sql":"SELECT 2","tokensIn":12,"tokensOut":4,"timeMs":0,"model":"","tableCount":3})"},
      {"cloud", nullptr, nullptr,
       R"({"sql":"SELECT 3","tokensIn":13,"tokensOut":5,"timeMs":0,"model":"","tableCount":3})"},
  };
  for (const Case& c : cases) {
    set([&](AppSettings& s) {
      // Null has to be written as nullopt rather than skipped, because set() keeps what the
      // previous case stored.
      s.ai_mode = c.mode ? std::optional<std::string>(c.mode) : std::nullopt;
      s.cloud_provider = c.provider ? std::optional<std::string>(c.provider) : std::nullopt;
      s.cloud_api_key = "sk-k";
      s.cloud_base_url = service.origin();
      s.ollama_url = service.origin();
      // Both model settings get the same value, so a case need not say which of them its back end
      // reads.
      s.ollama_model = s.cloud_model = c.model_setting ? std::optional<std::string>(c.model_setting) : std::nullopt;
    });
    EXPECT_EQ(generate({{"connectionId", "lite"}, {"humanInput", kQuestion}}), "ok " + c.reply) << c.mode;
    // The prompt must be identical for each back end, although the request bodies around it differ
    // in shape.
    EXPECT_EQ(last_user_prompt(), kUserPrompt) << c.mode;
  }
  // No back end but the built-in one sends an event.
  EXPECT_TRUE(take_events().empty());
}

TEST_F(AiCommands, BuiltInModelAnswersAndLoadsOnce) {
  std::filesystem::create_directories(dir / "home" / ".kavrinex" / "models");
  testing::TinyQwen2 model;
  // The vocabulary has to be larger than 302, the token id forced below, and the embedding must
  // divide evenly among the heads: 32 / 2 = 16 values each.
  model.vocabulary = 310;
  model.embedding = 32;
  model.heads = 2;
  model.kv_heads = 1;
  model.feed_forward = 32;
  model.layers = 1;
  model.context = 2048;
  model.always_answer(302);  // <|im_end|>: an empty answer at once
  const auto folder = dir / "home" / ".kavrinex" / "models";
  ASSERT_TRUE(model.write((folder / "tiny.gguf").string()));
  // The tokenizer sits beside the model file. The temporary stream closes at the end of this
  // statement, so the file is complete before a generation reads it.
  std::ofstream(folder / "tokenizer.json") << testing::small_tokenizer().dump();
  set([](AppSettings& s) { s.ai_mode = "builtin"; });

  // Without modelName the command looks for model.gguf, which was not written. It fails before
  // loading starts, so no progress event appears.
  EXPECT_EQ(generate({{"connectionId", "lite"}, {"humanInput", kQuestion}}),
            "err Model file not found: " + (folder / "model.gguf").string());
  EXPECT_TRUE(take_events().empty());

  const Json args = {{"connectionId", "lite"}, {"humanInput", kQuestion}, {"modelName", "tiny.gguf"}};
  std::string first = generate(args);
  // The input token count is left out of both comparisons because it depends on the tokenizer. The
  // SQL is empty and tokensOut is 0 because the first token produced already ends the answer.
  ASSERT_TRUE(first.starts_with(R"(ok {"sql":"","tokensIn":)")) << first;
  EXPECT_TRUE(first.ends_with(R"("tokensOut":0,"timeMs":0,"model":"tiny.gguf","tableCount":3})")) << first;
  auto progress = take_events();
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress[0], "ai-progress Loading local model tiny.gguf (this may take a moment)...");
  EXPECT_EQ(progress[1], "ai-progress Model loaded.");
  EXPECT_EQ(progress.back(), "ai-progress Generation complete.");
  EXPECT_EQ(generate(args), first);
  // The second run begins with tokenizing rather than loading, which shows that the model from the
  // first run was kept.
  EXPECT_EQ(take_events().front(), "ai-progress Tokenizing prompt...");

  // A model name must be a plain file name: parent steps, absolute paths, separators and the empty
  // string are refused. The absence of events afterwards shows that none of them got as far as
  // loading.
  for (const char* bad : {"../x.gguf", "/etc/passwd", "a/b", "", ".."}) {
    std::string reply = answer("generate_ai_sql", {{"connectionId", "lite"}, {"humanInput", "q"}, {"modelName", bad}});
    EXPECT_TRUE(reply.starts_with("err ")) << bad;
    EXPECT_EQ(reply.find("tokensIn"), std::string::npos);
  }
  EXPECT_TRUE(take_events().empty());
}

TEST_F(AiCommands, PreparationErrorsAndNarrowing) {
  set([&](AppSettings& s) {
    s.ollama_url = service.origin();
    // Patterns are separated by commas and trimmed. The blank entry after the comma matches
    // nothing; otherwise orders and other would vanish too.
    s.ai_exclude_patterns = " v_* ,\n";
  });
  EXPECT_EQ(generate({{"connectionId", "zz"}, {"humanInput", "q"}}), "err Connection zz not found");
  EXPECT_EQ(generate({{"connectionId", "lite"}}),
            "err invalid args `humanInput` for command `generate_ai_sql`: command generate_ai_sql missing required key "
            "humanInput");

  // The exclusion drops the view; database and schema narrow the listing exactly.
  struct Case {
    // Filters combine: shop with aux matches nothing, since aux exists only in crm. An empty
    // database name is a real filter that no entry meets, not a missing one, hence 0 tables.
    Json args;
    std::string user_schema;
    int tables;
  } cases[] = {
      {{}, "orders: (id:INTEGER [PK], customer_id:INTEGER [FK]) -- Customer orders since 2020\nother: ()\n", 2},
      {{{"database", "crm"}}, "other: ()\n", 1},
      {{{"database", "shop"}, {"schema", "aux"}}, "", 0},
      {{{"schema", "main"}}, "orders: (id:INTEGER [PK], customer_id:INTEGER [FK]) -- Customer orders since 2020\n", 1},
      {{{"database", ""}}, "", 0},
  };
  for (const auto& c : cases) {
    // The copy is needed because the case is const. The case with `{}` starts as a null value, and
    // assigning by key turns it into an object.
    Json args = c.args;
    args["connectionId"] = "lite";
    args["humanInput"] = "q";
    std::string reply = generate(args);
    EXPECT_TRUE(reply.ends_with("\"tableCount\":" + std::to_string(c.tables) + "}")) << reply;
    // Even with no tables left the request is still sent, with an empty schema section.
    EXPECT_EQ(last_user_prompt(), "Database schema:\n" + c.user_schema + "\nQuestion: q") << args.dump();
  }

  // Mode names are case-sensitive, and an empty string is not treated like an unset mode.
  for (const char* mode : {"Cloud", ""}) {
    set([&](AppSettings& s) { s.ai_mode = mode; });
    EXPECT_EQ(generate({{"connectionId", "lite"}, {"humanInput", "q"}}),
              std::string("err AI mode '") + mode + "' not supported");
  }

  // Without a cached listing the connection must be open.
  ASSERT_TRUE(cache->clear_cache("lite").ok());
  set([&](AppSettings& s) { s.ai_mode.reset(); });
  EXPECT_EQ(generate({{"connectionId", "lite"}, {"humanInput", "q"}}), "err Not connected");

  // Once connected the listing is fetched and stored for the next request.
  testing::spit(dir / "shop.sqlite", "");  // an empty file is an empty database
  // Reusing the saved configuration keeps the id "lite", so the connection opened here is the one
  // generate() asks for.
  ConnectionConfig c = app.state.try_get<ConfigManager>()->load_connections(settings->get_app_data_path().value())->at(0);
  const std::string connected = answer("connect", {{"config", to_json_value(c)}});
  ASSERT_TRUE(connected.starts_with("ok")) << connected;
  // item_id declares no foreign key, yet the prompt below marks it [FK] because of its name.
  ASSERT_TRUE(answer("execute_query", {{"id", "lite"}, {"query", "CREATE TABLE items (id INTEGER PRIMARY KEY, item_id INT)"}})
                  .starts_with("ok"));
  EXPECT_TRUE(generate({{"connectionId", "lite"}, {"humanInput", "q"}}).starts_with(R"(ok {"sql":"SELECT 4")"));
  EXPECT_EQ(last_user_prompt(), "Database schema:\nitems: (id:INTEGER [PK], item_id:INT [FK])\n\nQuestion: q");
  auto stored = cache->get_cache("lite", std::nullopt);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_NE((*stored)->find("\"items\""), std::string::npos);
}

TEST_F(AiCommands, LocalModelsFolder) {
  const auto folder = dir / "home" / ".kavrinex" / "models";
  // Listing a missing folder gives an empty list and must not create the folder as a side effect.
  EXPECT_EQ(answer("list_local_models"), "ok []");
  EXPECT_FALSE(std::filesystem::exists(folder));

  // open_models_directory creates the folder and starts xdg-open with it.
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  const auto log = dir / "opened.txt";
  {
    // The stub ends each argument with a bar, so the log shows how many arguments were passed as
    // well as their text. The inner scope closes the script before it is run.
    std::ofstream stub(bin / "xdg-open");
    // One write per call: the two calls run at once and must not interleave.
    stub << "#!/bin/sh\nline=$(printf '%s|' \"$@\")\nprintf '%s\\n' \"$line\" >> '" << log.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  {
    // The stub's folder comes first, so it is found ahead of an installed xdg-open.
    testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(answer("open_models_directory"), "ok null");
    EXPECT_EQ(answer("open_models_directory"), "ok null");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(answer("list_local_models"), "ok []");
    // The command answers without waiting for the opener, so the log is polled for up to 500 × 10
    // ms = 5 s. Each line is the folder path plus 2 characters, the bar and the line break.
    for (int i = 0; i < 500 && testing::slurp(log).size() < 2 * (folder.string().size() + 2); ++i) usleep(10000);
    EXPECT_EQ(testing::slurp(log), folder.string() + "|\n" + folder.string() + "|\n");
  }
  {
    // With no xdg-open on the path the start itself fails, and the system's error text becomes the
    // reply.
    testing::ScopedEnv path("PATH", (dir / "nowhere").string());
    EXPECT_EQ(answer("open_models_directory"), "err No such file or directory (os error 2)");
  }

  // Only a.gguf and .gguf qualify. The extension is matched in lower case and at the very end of
  // the name, and directories and symbolic links are left out even when their names fit.
  testing::spit(folder / "a.gguf", "x");
  testing::spit(folder / "b.GGUF", "x");
  testing::spit(folder / "c.gguf.part", "x");
  testing::spit(folder / ".gguf", "x");
  testing::spit(folder / "tokenizer.json", "{}");
  std::filesystem::create_directories(folder / "d.gguf");
  std::filesystem::create_symlink(folder / "a.gguf", folder / "e.gguf");
  std::string listed = answer("list_local_models");
  // Both orders are accepted because directory iteration has no defined order.
  EXPECT_TRUE(listed == R"(ok ["a.gguf",".gguf"])" || listed == R"(ok [".gguf","a.gguf"])") << listed;

  // Cancelling with nothing running still succeeds and leaves the flag set.
  EXPECT_EQ(answer("cancel_ai_generation"), "ok null");
  EXPECT_TRUE(ai->builtin.cancel_flag->load());
  // The next generation clears it and runs to its end.
  set([&](AppSettings& s) { s.ollama_url = service.origin(); });
  EXPECT_TRUE(generate({{"connectionId", "lite"}, {"humanInput", "q"}}).starts_with(R"(ok {"sql":"SELECT 4")"));
  EXPECT_FALSE(ai->builtin.cancel_flag->load());
}

TEST_F(AiCommands, OllamaConnectionTest) {
  // The trailing slash must not keep the request from reaching the model list.
  EXPECT_EQ(answer("test_ollama_connection", {{"url", service.origin() + "/"}}), R"(ok ["qwen2.5:7b","llama3:8b"])");
  service.answer(FakeModelService::kOllamaTags, 404, "x");
  EXPECT_EQ(answer("test_ollama_connection", {{"url", service.origin()}}),
            "err Ollama server returned error: 404 Not Found");
  // An address that is not HTTP is reported like a failed connection. Only the start is compared,
  // as the rest is the detail of the send error.
  std::string refused = answer("test_ollama_connection", {{"url", "file:///etc/passwd"}});
  EXPECT_TRUE(refused.starts_with("err Failed to connect to Ollama: error sending request: ")) << refused;
}

}  // namespace
}  // namespace kavrin
