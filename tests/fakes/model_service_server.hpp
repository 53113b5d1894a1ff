#pragma once
// A loopback HTTP server that stands in for the model services: the OpenAI
// chat-completions, Anthropic messages and Gemini generateContent endpoints
// and an Ollama server's /api/chat and /api/tags. It answers each path with
// the reply a test set (by default a well-formed answer of that service) and
// records every request it received, body byte for byte.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace kavrin::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // The value of a header, "" when absent.
  std::string header(const std::string& lower_name) const;
  // Header names other than those every HTTP client adds (host, accept, content-length) and the
  // server's own notes (remote_addr, local_port, ...).
  std::vector<std::string> own_header_names() const;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
};

class FakeModelService {
 public:
  FakeModelService();
  ~FakeModelService();
  FakeModelService(const FakeModelService&) = delete;
  FakeModelService& operator=(const FakeModelService&) = delete;

  std::string origin() const;  // http://127.0.0.1:port
  uint16_t port() const { return port_; }

  // The reply to every request whose path (query left out) ends with `path`
  // (a prefix before it, or Gemini's model before ":generateContent").
  void answer(const std::string& path, int status, std::string body);

  std::vector<ReceivedRequest> received() const;
  void forget();

  static constexpr const char* kOpenAi = "/v1/chat/completions";
  static constexpr const char* kAnthropic = "/v1/messages";
  static constexpr const char* kGemini = ":generateContent";
  static constexpr const char* kOllamaChat = "/api/chat";
  static constexpr const char* kOllamaTags = "/api/tags";

 private:
  ScriptedReply reply_for(const std::string& path) const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, ScriptedReply> replies_;
  std::vector<ReceivedRequest> received_;
};

}  // namespace kavrin::testing
