// The cloud and Ollama clients against a loopback stand-in for each service,
// through the real HTTP client.

#include "ai/chat_clients.hpp"

#include <gtest/gtest.h>

#include "fakes/model_service_server.hpp"
#include "support/closed_port.hpp"
#include "support/frozen_server.hpp"

namespace kavrin::ai {
namespace {

using testing::FakeModelService;

// The letter outside ASCII, the quotes and the line feed show up in the request bodies: quotes and
// line feeds must be escaped, while the letter goes out as raw UTF-8. The strings count 3 and 6
// characters, which fixes the token estimates used further down.
const PromptParts kPrompts{"S \xC3\xA9", "U \"q\"\n"};
constexpr const char* kKey = "sk-test-4f1d2a9c";

// GoogleTest builds a new fixture object for each test, so no request or prepared answer in the
// server member carries over from one test to the next.
class ChatClients : public ::testing::Test {
 protected:
  // One server plays all three services, so requests are told apart by path. The origins are
  // needed beside cloud_base_url because Gemini takes its address from here and not from the
  // settings.
  CloudOrigins origins() const { return {server.origin(), server.origin(), server.origin()}; }

  // A null provider leaves the default of AppSettings in place, which the tests below expect to
  // act as Gemini.
  AppSettings cloud(const char* provider) const {
    AppSettings s;
    s.ai_mode = "cloud";
    if (provider) s.cloud_provider = provider;
    s.cloud_api_key = kKey;
    s.cloud_base_url = server.origin();
    return s;
  }
  AppSettings ollama() const {
    AppSettings s;
    s.ollama_url = server.origin();
    return s;
  }

  Result<ModelReply> ask_cloud(const AppSettings& s) { return call_cloud(client, origins(), s, kPrompts); }
  Result<ModelReply> ask_ollama(const AppSettings& s) { return call_ollama(client, s, kPrompts); }

  // "text in out" or "err <text>".
  static std::string summary(const Result<ModelReply>& r) {
    // The value may be read only after ok(), so failure comes first. Text "SELECT 1" with counts
    // 11 and 3 becomes "SELECT 1 11 3", so one string comparison covers success, text and both
    // counts.
    if (!r.ok()) return "err " + r.error();
    return r->text + " " + std::to_string(r->tokens_in) + " " + std::to_string(r->tokens_out);
  }

  FakeModelService server;
  http::HttpClient client;
};

TEST_F(ChatClients, EachServiceReceivesItsRequest) {
  struct Case {
    const char* what;
    AppSettings settings;
    bool is_ollama;
    std::string target;
    std::vector<std::string> headers;  // own headers, lower-cased, sorted
    std::vector<std::pair<std::string, std::string>> values;
    std::string body;
    std::string answer;
  };
  AppSettings openai_custom = cloud("openai");
  // Trailing slashes are dropped before the service path is added: "/pre//" must give
  // "/pre/v1/chat/completions", without a double slash.
  openai_custom.cloud_base_url = server.origin() + "/pre//";
  openai_custom.cloud_model = "gpt-x";
  AppSettings ollama_custom = ollama();
  ollama_custom.ollama_url = server.origin() + "/proxy///";
  ollama_custom.ollama_model = "llama3:8b";
  AppSettings gemini_default = cloud(nullptr);
  // Gemini must not use this address. If it did, the host name, which cannot resolve, would make
  // the call fail and no request would arrive.
  gemini_default.cloud_base_url = "http://ignored.invalid";
  // Backslashes in a raw string stay as written, so these are the JSON escapes themselves. OpenAI
  // and Ollama share this array; Claude and Gemini carry the system text in a field of its own, so
  // their bodies are written out in full.
  const std::string messages =
      R"([{"role":"system","content":"S é"},{"role":"user","content":"U \"q\"\n"}])";
  // Bodies are compared as whole strings, so key order and the lack of spaces count too. The
  // answers are the server's standing replies, whose token counts differ by service (11 and 3 for
  // OpenAI, 14 and 6 for Ollama), so a mix-up would show. Gemini's key travels in the query
  // string, which is why its header list holds only content-type.
  Case cases[] = {
      {"openai", cloud("openai"), false, "/v1/chat/completions", {"authorization", "content-type"},
       {{"authorization", std::string("Bearer ") + kKey}, {"content-type", "application/json"}},
       R"({"model":"gpt-4o-mini","messages":)" + messages + R"(,"temperature":0.0})", "SELECT 1 11 3"},
      {"openai with a prefix", openai_custom, false, "/pre/v1/chat/completions", {"authorization", "content-type"}, {},
       R"({"model":"gpt-x","messages":)" + messages + R"(,"temperature":0.0})", "SELECT 1 11 3"},
      {"claude", cloud("claude"), false, "/v1/messages", {"anthropic-version", "content-type", "x-api-key"},
       {{"x-api-key", kKey}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}},
       R"({"model":"claude-haiku-4-5-20251001","max_tokens":1024,"system":"S é","messages":[{"role":"user","content":"U \"q\"\n"}]})",
       "SELECT 2 12 4"},
      {"gemini by default", gemini_default, false,
       std::string("/v1beta/models/gemini-1.5-flash:generateContent?key=") + kKey, {"content-type"},
       {{"content-type", "application/json"}},
       R"({"system_instruction":{"parts":[{"text":"S é"}]},"contents":[{"role":"user","parts":[{"text":"U \"q\"\n"}]}]})",
       "SELECT 3 13 5"},
      {"ollama", ollama(), true, "/api/chat", {"content-type"}, {{"content-type", "application/json"}},
       R"({"model":"qwen2.5:7b","messages":)" + messages + R"(,"stream":false})", "SELECT 4 14 6"},
      {"ollama with a prefix", ollama_custom, true, "/proxy/api/chat", {"content-type"}, {},
       R"({"model":"llama3:8b","messages":)" + messages + R"(,"stream":false})", "SELECT 4 14 6"},
  };
  for (const Case& c : cases) {
    // Drops the request of the case before; otherwise the second case would find two and the check
    // for exactly one would fail.
    server.forget();
    auto reply = c.is_ollama ? ask_ollama(c.settings) : ask_cloud(c.settings);
    EXPECT_EQ(summary(reply), c.answer) << c.what;
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].method, "POST") << c.what;
    EXPECT_EQ(got[0].target, c.target) << c.what;
    EXPECT_EQ(got[0].own_header_names(), c.headers) << c.what;
    for (const auto& [name, value] : c.values) EXPECT_EQ(got[0].header(name), value) << c.what << " " << name;
    EXPECT_EQ(got[0].body, c.body) << c.what;
  }
}

// The services differ on a reported count of 0: OpenAI and Claude replace it with an estimate,
// Gemini and Ollama keep it. The error statuses give the service's prefix and then the body
// unchanged, even an empty one.
TEST_F(ChatClients, AnswersErrorsAndTokenRules) {
  // Each prompt is rounded up on its own: 3 characters give 1 token and 6 give 2, so the estimate
  // is 3.
  const uint32_t in = estimate_tokens(kPrompts.system) + estimate_tokens(kPrompts.user);
  const std::string est_in = std::to_string(in);
  // Estimates for the reply follow the same rule: "SELECT 1" has 8 characters and gives 2, "x"
  // gives 1, empty text gives 0. In the Gemini row with odd counts, -1 is not accepted and the
  // estimate of 3 stands in, while 4294967297, which is 2^32 + 1, keeps its low 32 bits and
  // becomes 1. The Claude row whose first text block lacks its text fails without trying the next
  // block.
  struct Case {
    const char* provider;  // nullptr: Ollama
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      // OpenAI: a reported 0 or a missing usage gives the estimates.
      {"openai", 200, R"({"choices":[{"message":{"role":"assistant","content":"SELECT 1"}}]})",
       "SELECT 1 " + est_in + " 2"},
      {"openai", 200,
       R"({"choices":[{"message":{"role":"assistant","content":"SELECT 1"}}],"usage":{"prompt_tokens":0,"completion_tokens":7}})",
       "SELECT 1 " + est_in + " 7"},
      {"openai", 200, R"({"choices":[{"message":{"role":"assistant","content":""}}],"usage":null})",
       " " + est_in + " 0"},
      {"openai", 200, R"({"choices":[]})", "err Empty response from OpenAI"},
      {"openai", 401, R"({"error":"bad key"})", R"(err OpenAI API error: {"error":"bad key"})"},
      {"openai", 500, "", "err OpenAI API error: "},
      // Claude: the first "text" block answers.
      {"claude", 200, R"({"content":[{"type":"tool_use","id":"x"},{"type":"text","text":"SELECT 2"}]})",
       "SELECT 2 " + est_in + " 2"},
      {"claude", 200, R"({"content":[{"type":"text"},{"type":"text","text":"late"}]})",
       "err Empty response from Claude"},
      {"claude", 200, R"({"content":[]})", "err Empty response from Claude"},
      {"claude", 200, R"({"content":[{"type":"text","text":"x"}],"usage":{"input_tokens":5,"output_tokens":0}})",
       "x 5 1"},
      {"claude", 529, "overloaded", "err Anthropic API error: overloaded"},
      // Gemini: a reported 0 stands.
      {"gemini", 200, R"({"candidates":[{"content":{"parts":[{"text":7}]}}]})",
       "err Failed to extract text from Gemini response"},
      {"gemini", 200, R"({"candidates":[]})", "err Failed to extract text from Gemini response"},
      {"gemini", 200, R"([1])", "err Failed to extract text from Gemini response"},
      {"gemini", 200,
       R"({"candidates":[{"content":{"parts":[{"text":"SELECT 3"}]}}],"usageMetadata":{"promptTokenCount":0,"candidatesTokenCount":3}})",
       "SELECT 3 0 3"},
      {"gemini", 200,
       R"({"candidates":[{"content":{"parts":[{"text":"SELECT 3"}]}}],"usageMetadata":{"promptTokenCount":-1,"candidatesTokenCount":4294967297}})",
       "SELECT 3 " + est_in + " 1"},
      {"gemini", 400, R"({"error":{"code":400}})", R"(err Gemini API error: {"error":{"code":400}})"},
      // Ollama: reported counts stand, 0 included.
      {nullptr, 200, R"({"message":{"role":"assistant","content":"SELECT 4"},"prompt_eval_count":0,"eval_count":9})",
       "SELECT 4 0 9"},
      {nullptr, 200, R"({"message":{"role":"assistant","content":"SELECT 4"},"prompt_eval_count":null})",
       "SELECT 4 " + est_in + " 2"},
      {nullptr, 404, R"({"error":"model 'x' not found"})", R"(err Ollama error: {"error":"model 'x' not found"})"},
      {nullptr, 500, "", "err Ollama error: "},
  };
  for (const Case& c : cases) {
    // The null test must come first, since building a std::string from a null pointer is
    // undefined. The last branch takes whatever is left as Gemini, so a row for a new provider
    // needs its own branch.
    const std::string path = !c.provider                        ? FakeModelService::kOllamaChat
                             : std::string(c.provider) == "openai" ? FakeModelService::kOpenAi
                             : std::string(c.provider) == "claude" ? FakeModelService::kAnthropic
                                                                   : FakeModelService::kGemini;
    server.answer(path, c.status, c.body);
    auto reply = c.provider ? ask_cloud(cloud(c.provider)) : ask_ollama(ollama());
    EXPECT_EQ(summary(reply), c.expected) << (c.provider ? c.provider : "ollama") << " " << c.body;
  }

  // Replies that do not decode fail with the client's decoding text.
  struct Undecodable {
    const char* provider;
    const char* body;
  } undecodable[] = {
      {"openai", R"({"choices":[{"message":{"role":"assistant","content":null}}]})"},
      {"openai", "not json"},
      {"claude", R"({"id":"x"})"},
      {"gemini", "<html>"},
      {nullptr, R"({"done":true})"},
      {nullptr, R"({"message":{"role":"assistant","content":5}})"},
  };
  // These replies break the expected shape: a null or a number where a string is needed, a
  // required field that is absent, or text that is not JSON. By contrast, {"choices":[]} above
  // decodes well and is reported as an empty response.
  for (const auto& u : undecodable) {
    const std::string path = !u.provider                        ? FakeModelService::kOllamaChat
                             : std::string(u.provider) == "openai" ? FakeModelService::kOpenAi
                             : std::string(u.provider) == "claude" ? FakeModelService::kAnthropic
                                                                   : FakeModelService::kGemini;
    server.answer(path, 200, u.body);
    auto reply = u.provider ? ask_cloud(cloud(u.provider)) : ask_ollama(ollama());
    ASSERT_FALSE(reply.ok()) << u.body;
    EXPECT_TRUE(reply.error().starts_with("error decoding response body: ")) << reply.error();
  }
}

TEST_F(ChatClients, ProviderAndKeyChecksComeBeforeSending) {
  // Provider names are matched exactly, so the capital letters make this one unknown. The key is
  // removed as well to show the order: with the key checked first, the error would be about the
  // key.
  AppSettings s = cloud("OpenAI");
  s.cloud_api_key.reset();
  EXPECT_EQ(summary(ask_cloud(s)), "err Cloud provider 'OpenAI' is not supported");
  struct Case {
    const char* provider;
    const char* text;
  } cases[] = {{"openai", "OpenAI API key missing"},
               {"claude", "Anthropic API key missing"},
               {"gemini", "Gemini API key missing"},
               {nullptr, "Gemini API key missing"}};
  for (const auto& c : cases) {
    AppSettings no_key = cloud(c.provider);
    // A missing key is not the same as an empty one: missing is refused here, while the empty key
    // further down goes out to the service.
    no_key.cloud_api_key.reset();
    EXPECT_EQ(summary(ask_cloud(no_key)), std::string("err ") + c.text);
  }
  EXPECT_TRUE(server.received().empty());

  // An empty key is sent as it is and the refusal comes back.
  AppSettings empty_key = cloud("openai");
  empty_key.cloud_api_key = "";
  server.answer(FakeModelService::kOpenAi, 401, "no key");
  EXPECT_EQ(summary(ask_cloud(empty_key)), "err OpenAI API error: no key");
  ASSERT_EQ(server.received().size(), 1u);
  // Trailing blanks are not part of a header value: "Bearer " arrives as "Bearer".
  EXPECT_EQ(server.received()[0].header("authorization"), "Bearer");
}

TEST_F(ChatClients, AddressesThatAreNotHttpAreRefusedBeforeAnything) {
  struct Case {
    const char* url;
  } cases[] = {{""}, {"file:///etc/passwd"}, {"ftp://127.0.0.1/"}, {"localhost:11434"}, {"gopher://x"},
               {"not a url"}};
  for (const auto& c : cases) {
    AppSettings s = ollama();
    s.ollama_url = c.url;
    auto reply = ask_ollama(s);
    ASSERT_FALSE(reply.ok()) << c.url;
    // The address is quoted as the settings hold it, so an empty one gives "Ollama at : error
    // sending request: ".
    EXPECT_TRUE(reply.error().starts_with("Ollama at " + std::string(c.url) + ": error sending request: "))
        << reply.error();
    AppSettings o = cloud("openai");
    o.cloud_base_url = c.url;
    EXPECT_FALSE(ask_cloud(o).ok()) << c.url;
  }
  EXPECT_TRUE(server.received().empty());

  // A redirect is answered, not followed: the key never goes to another address.
  server.answer(FakeModelService::kOpenAi, 307, "moved");
  EXPECT_EQ(summary(ask_cloud(cloud("openai"))), "err OpenAI API error: moved");
  EXPECT_EQ(server.received().size(), 1u);
}

// A refused connection names the service and the address it was sent to (the
// base, never the full URL, which holds Gemini's key), then the client's reason.
TEST_F(ChatClients, RefusedConnectionsNameTheServiceAndAddressButNeverTheKey) {
  // Nothing listens on this port, so the system refuses the connection at once and the test does
  // not wait for a time-out.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  // The origins and the base URL below must both point at the dead port, because Gemini reads the
  // first and OpenAI the second. With only one changed, a request could reach the running server.
  const CloudOrigins nowhere{dead, dead, dead};
  struct Case {
    const char* provider;
    const char* service;
  } cases[] = {{"openai", "OpenAI"}, {"claude", "Anthropic"}, {"gemini", "Gemini"}};
  for (const auto& c : cases) {
    AppSettings s = cloud(c.provider);
    s.cloud_base_url = dead;
    auto reply = call_cloud(client, nowhere, s, kPrompts);
    ASSERT_FALSE(reply.ok()) << c.provider;
    EXPECT_TRUE(reply.error().starts_with(std::string(c.service) + " at " + dead + ": error sending request: "))
        << reply.error();
    EXPECT_NE(reply.error().find("Connection refused"), std::string::npos) << reply.error();
    EXPECT_EQ(reply.error().find(kKey), std::string::npos) << reply.error();
  }
  AppSettings s;
  s.ollama_url = dead;
  auto reply = ask_ollama(s);
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().starts_with("Ollama at " + dead + ": error sending request: ")) << reply.error();
}

// A service that takes the request and never answers: the client gives up
// after its answer time-out, and the text names the service and its address.
TEST_F(ChatClients, ASilentServiceEndsAtTheAnswerTimeOut) {
  testing::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string address = "http://127.0.0.1:" + std::to_string(silent.port());
  const http::HttpClient bounded(http::HttpClient::Options{.answer_timeout = std::chrono::milliseconds(300)});
  // The text repeats the limit given to the client above, so the two numbers must change together.
  const std::string gave_up = ": Kavrin stopped waiting: no answer came within 300 ms";

  AppSettings o;
  o.ollama_url = address;
  auto reply = call_ollama(bounded, o, kPrompts);
  ASSERT_FALSE(reply.ok());
  // Compared whole: the time-out wording takes the place of "error sending request" and does not
  // follow it.
  EXPECT_EQ(reply.error(), "Ollama at " + address + gave_up);

  // cloud() points at the fixture's server, which would answer, so the base URL and the origins
  // are both replaced.
  AppSettings c = cloud("openai");
  c.cloud_base_url = address;
  reply = call_cloud(bounded, CloudOrigins{address, address, address}, c, kPrompts);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "OpenAI at " + address + gave_up);
}

TEST_F(ChatClients, OllamaModelListing) {
  // value_or({}) turns a failure into an empty list, so an error shows as a mismatch. One call has
  // a trailing slash and the next has none, and both must ask for "/api/tags".
  EXPECT_EQ(list_ollama_models(client, server.origin() + "/").value_or({}),
            (std::vector<std::string>{"qwen2.5:7b", "llama3:8b"}));
  EXPECT_EQ(list_ollama_models(client, server.origin()).value_or({}).size(), 2u);
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/api/tags");
  EXPECT_EQ(got[1].target, "/api/tags");
  EXPECT_TRUE(got[0].own_header_names().empty());

  struct Case {
    int status;
    const char* body;
    // On success this is the list of names in brackets, such as "[a,b]", and on failure the start
    // of the error text. No models is a success and gives "[]", an extra field such as size is
    // ignored, and one entry without a name fails the whole list. 599 has no standard reason
    // phrase, hence the placeholder.
    std::string expected;
  } cases[] = {
      {200, R"({"models":[]})", "[]"},
      {200, R"({"models":[{"name":"a"},{"name":"b","size":1}]})", "[a,b]"},
      {404, "gone", "Ollama server returned error: 404 Not Found"},
      {503, "", "Ollama server returned error: 503 Service Unavailable"},
      {599, "", "Ollama server returned error: 599 <unknown status code>"},
      {200, R"({"x":1})", "Failed to parse Ollama response: error decoding response body: missing field `models`"},
      {200, R"({"models":[{"size":1}]})",
       "Failed to parse Ollama response: error decoding response body: missing field `name`"},
  };
  for (const auto& c : cases) {
    server.answer(FakeModelService::kOllamaTags, c.status, c.body);
    auto names = list_ollama_models(client, server.origin());
    std::string text;
    if (names.ok()) {
      text = "[";
      // The parentheses matter: without them the names would belong to the else branch alone, and
      // only the first would be added.
      for (size_t i = 0; i < names->size(); ++i) text += (i ? "," : "") + (*names)[i];
      text += "]";
    } else {
      text = names.error();
    }
    EXPECT_TRUE(text.starts_with(c.expected)) << text;
  }
  auto empty = list_ollama_models(client, "");
  ASSERT_FALSE(empty.ok());
  // Listing has its own wording, where a chat call would say "Ollama at" and the address.
  EXPECT_TRUE(empty.error().starts_with("Failed to connect to Ollama: ")) << empty.error();
}

}  // namespace
}  // namespace kavrin::ai
