// The loopback transport's judgement of a request head: whatever it lets
// through has a body the server can bound before reading it (a declared
// length within the limit, none on pages and the event stream), and a
// command or the event stream only with the token.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/headless/request_gate.hpp"

using namespace kavrin::http_transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // Heads end where the fuzzer's input ends.
  if (!bytes.ends_with("\r\n\r\n")) bytes += "\r\n\r\n";
  GateLimits limits;
  limits.max_head_bytes = 4096;
  limits.max_headers = 24;
  limits.max_body_bytes = 1000;
  auto end = find_head_end(bytes);
  if (!end) return 0;
  auto parsed = parse_request_head(std::string_view(bytes).substr(0, *end), limits);
  if (!parsed.head) return 0;
  GateRules rules;
  rules.hosts = {"127.0.0.1:8080"};
  rules.origins = {"http://127.0.0.1:8080"};
  rules.token = "t0k3n";
  rules.limits = limits;
  if (judge_request(*parsed.head, rules)) return 0;

  const RequestHead& head = *parsed.head;
  if (head.header("Transfer-Encoding")) __builtin_trap();
  size_t lengths = 0;
  auto length = head.header("Content-Length", &lengths);
  if (!length && head.method != "GET" && head.method != "HEAD") __builtin_trap();
  size_t body = 0;
  if (length) {
    auto [at, ec] = std::from_chars(length->data(), length->data() + length->size(), body);
    if (lengths != 1 || ec != std::errc() || at != length->data() + length->size()) __builtin_trap();
  }
  const std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
  const bool command = head.method == "POST" && head.target.starts_with("/ipc/");
  if (command ? body > limits.max_body_bytes : body > 0) __builtin_trap();
  if ((command || path == "/events") && !carries_token(head, rules)) __builtin_trap();
  return 0;
}
