/*
 * Runs an HTTP server on a loopback port in its own thread and answers from a table of replies
 * keyed by path. The handler copies the request, picks the reply, logs the request and then fills
 * in the response, so a client that has its answer will find its request in received(). The reply
 * table and the log are shared by the test and the handler under mutex_. Construction returns once
 * the server is running; destruction stops it before joining the thread.
 */
#include "fakes/model_service_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>

namespace kavrin::testing {
namespace {

// The lambda takes unsigned char because tolower is undefined for negative char values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string ReceivedRequest::header(const std::string& lower_name) const {
  // Keys are stored in lower case, so the name must be given that way; of a header sent twice, one
  // value is returned.
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

std::vector<std::string> ReceivedRequest::own_header_names() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) {
    if (name == "host" || name == "accept" || name == "content-length" || name.starts_with("remote_") ||
        name.starts_with("local_"))
      continue;
    names.push_back(name);
  }
  return names;
}

FakeModelService::FakeModelService() : server_(std::make_unique<httplib::Server>()) {
  // Well-formed answers of each service, until a test sets its own.
  replies_[kOpenAi] = {200, R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"SELECT 1"}}],)"
                            R"("usage":{"prompt_tokens":11,"completion_tokens":3}})"};
  replies_[kAnthropic] = {200, R"({"id":"m1","content":[{"type":"text","text":"SELECT 2"}],)"
                               R"("usage":{"input_tokens":12,"output_tokens":4}})"};
  replies_[kGemini] = {200, R"({"candidates":[{"content":{"role":"model","parts":[{"text":"SELECT 3"}]}}],)"
                            R"("usageMetadata":{"promptTokenCount":13,"candidatesTokenCount":5}})"};
  replies_[kOllamaChat] = {200, R"({"model":"m","message":{"role":"assistant","content":"SELECT 4"},"done":true,)"
                                R"("prompt_eval_count":14,"eval_count":6})"};
  replies_[kOllamaTags] = {200, R"({"models":[{"name":"qwen2.5:7b","size":1},{"name":"llama3:8b"}]})"};

  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    ReceivedRequest r;
    r.method = req.method;
    r.target = req.target;
    for (const auto& [name, value] : req.headers) r.headers.emplace(lower(name), value);
    r.body = req.body;
    // Looked up before the lock below, because reply_for() takes the same non-recursive mutex_ and
    // would deadlock inside it.
    const ScriptedReply reply = reply_for(req.path);
    {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(r));
    }
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  };
  // The patterns take in any path, so an unknown one also gets logged and receives the JSON 404 of
  // reply_for().
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  // Binding happens here rather than in the thread, so port_ is known before the constructor
  // returns.
  port_ = static_cast<uint16_t>(server_->bind_to_any_port("127.0.0.1"));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Bound and listening already; running, so that stop() reaches the loop.
  while (!server_->is_running()) std::this_thread::yield();
}

FakeModelService::~FakeModelService() {
  // Stopping comes first, since the thread stays in its listen loop until then and the join would
  // not return.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeModelService::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeModelService::answer(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mutex_);
  replies_[path] = {status, std::move(body)};
}

ScriptedReply FakeModelService::reply_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  // An exact path wins over a suffix. Otherwise the first key in map order that ends the path is
  // used: /proxy/v1/messages gets the reply kept for /v1/messages.
  if (auto it = replies_.find(path); it != replies_.end()) return it->second;
  for (const auto& [key, reply] : replies_) {
    if (path.ends_with(key)) return reply;  // behind a path prefix, or Gemini's model path
  }
  return {404, R"({"error":"no such endpoint"})"};
}

std::vector<ReceivedRequest> FakeModelService::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void FakeModelService::forget() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

}  // namespace kavrin::testing
