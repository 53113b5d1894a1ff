#pragma once
// The loopback transport's first look at a request: its head (request line
// and headers) is read and judged before any byte of the body, so a request
// without the token, or from another site, costs the process no more than
// its head. Pure functions over bytes; the server feeds them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrin::http_transport {

struct GateLimits {
  size_t max_head_bytes = 64 * 1024;
  size_t max_headers = 100;
  // Far above what a command's arguments hold (a long SQL text, a session's
  // tabs): a body is held about three times over while it is read and parsed.
  size_t max_body_bytes = size_t{64} << 20;
};

struct RequestHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the one header of that name (case-insensitive); none when
  // absent. `count` says how many there were.
  std::optional<std::string_view> header(std::string_view name, size_t* count = nullptr) const;
};

// Where the head ends in `bytes` (the offset just past the blank line), or
// none while it is incomplete.
std::optional<size_t> find_head_end(std::string_view bytes);

struct Refusal {
  int status = 400;
  std::string reason;   // the status line's text
  std::string message;  // the JSON body's "err"
};

// Reads a complete head (as find_head_end delimits it). A head that breaks
// the limits or the syntax is refused with the status to answer.
struct HeadParse {
  std::optional<RequestHead> head;
  std::optional<Refusal> refusal;
};
HeadParse parse_request_head(std::string_view bytes, const GateLimits& limits);

// Refuses what must not reach a handler: a head beyond the limits while it
// is still arriving (checked on the bytes so far).
std::optional<Refusal> check_partial_head(std::string_view bytes, const GateLimits& limits);

struct GateRules {
  std::vector<std::string> hosts;    // accepted Host values
  std::vector<std::string> origins;  // accepted Origin values (absent is fine)
  std::string token;
  std::string_view token_header = "X-Kavrin-Token";
  GateLimits limits;
};

// Host and Origin, the token of a command call or of the event stream, and
// the announced body size, all before the body is read. Pages and their
// assets need no token.
std::optional<Refusal> judge_request(const RequestHead& head, const GateRules& rules);

// True when the head carries the one right token header.
bool carries_token(const RequestHead& head, const GateRules& rules);

// The answer to a refused request, closing the connection.
std::string refusal_response(const Refusal& refusal, std::string_view extra_headers);

bool equal_in_constant_time(std::string_view a, std::string_view b);

}  // namespace kavrin::http_transport
