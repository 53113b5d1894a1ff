#pragma once
// The one HTTP client of the core (libcurl). It speaks http and https only,
// never follows a redirect, verifies TLS, gives up on a connection that does
// not open within the connect time-out and sets no limit on the whole
// transfer; only an answer that stops coming (no byte for `answer_timeout`)
// ends it. Proxies come from the environment as libcurl reads them.
//
// Its failure texts never quote the URL, a header or the body: a URL may hold
// a key (Gemini) and headers do (OpenAI, Anthropic). Nothing is logged.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace kavrin::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as the request body when set (with "Content-Type: application/json"
  // unless a header names another content type).
  std::optional<std::string> json_body;
};

struct Response {
  long status = 0;
  std::string body;
  // Set when the status arrived but the body could not be read to its end.
  std::optional<std::string> body_error;

  bool success() const { return status >= 200 && status <= 299; }
};

class HttpClient {
 public:
  struct Options {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // How long the answer may go without a byte arriving, counted from the
    // start of the request; zero: for ever.
    std::chrono::milliseconds answer_timeout{0};
  };

  HttpClient() : HttpClient(Options{}) {}
  explicit HttpClient(Options options) : options_(options) {}

  // Safe to call from several threads at once: each request has its own handle.
  // Fails when no status line arrived (bad URL, refused, TLS, broken transfer).
  Result<Response> send(const Request& request) const;

 private:
  Options options_;
};

// "404 Not Found": the code and its standard reason phrase ("<unknown status code>" without one).
std::string status_text(long status);

// The text of a body that could not be decoded, in the client's wording.
std::string decode_failure(std::string_view cause);

}  // namespace kavrin::http
