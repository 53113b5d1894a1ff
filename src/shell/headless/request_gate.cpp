/*
 * Turns the raw bytes of an HTTP request head into either a parsed head or a refusal ready to
 * send, keeping no state between calls. While bytes arrive, check_partial_head applies the limits
 * and find_head_end looks for the blank line. The bytes up to that offset go to
 * parse_request_head, and its head to judge_request, which reads the announced body length but
 * never the body. A Refusal from any of these steps becomes the full response text in
 * refusal_response.
 */
#include "shell/headless/request_gate.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "models/json_text.hpp"

namespace kavrin::http_transport {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Strips spaces and tabs only; an all-blank value becomes empty. The result still points into the
// argument's bytes.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Space and colon are not in the set, so "Host : x" fails as a header name instead of being read
// as "Host".
bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

Refusal refuse(int status, std::string reason, std::string message) {
  return Refusal{status, std::move(reason), std::move(message)};
}

Refusal head_too_large(const GateLimits& limits) {
  return refuse(431, "Request Header Fields Too Large",
                fmt::format("the request head exceeds the limit of {} header fields or {} KiB", limits.max_headers,
                            limits.max_head_bytes / 1024));
}

size_t count_lines(std::string_view bytes) {
  return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

}  // namespace

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  // Unequal lengths return at once, so the time taken can tell the length but not where the
  // contents differ.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR and the loop has no early exit; stopping at the first
  // mismatch would show how many leading bytes were right.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The first match wins, and `count` lets a caller refuse duplicates. The returned view points into
// `headers`, so it lasts only as long as they stay unchanged.
std::optional<std::string_view> RequestHead::header(std::string_view name, size_t* count) const {
  std::optional<std::string_view> found;
  size_t n = 0;
  for (const auto& [key, value] : headers) {
    if (!iequals(key, name)) continue;
    if (n++ == 0) found = value;
  }
  if (count != nullptr) *count = n;
  return found;
}

std::optional<size_t> find_head_end(std::string_view bytes) {
  // Lines end in CRLF; a bare LF is taken too, as HTTP/1.1 allows.
  for (size_t pos = bytes.find('\n'); pos != std::string_view::npos; pos = bytes.find('\n', pos + 1)) {
    // For "A\r\n\r\n" the first LF is at 2, CR and LF follow at 3 and 4, and the result is 5, the
    // offset where a body would start.
    if (pos + 1 < bytes.size() && bytes[pos + 1] == '\n') return pos + 2;
    if (pos + 2 < bytes.size() && bytes[pos + 1] == '\r' && bytes[pos + 2] == '\n') return pos + 3;
  }
  return std::nullopt;
}

// With max_headers at 100, 102 line feeds pass and 103 are refused. Each LF in `bytes` counts, so
// body bytes passed along would be taken for header lines.
std::optional<Refusal> check_partial_head(std::string_view bytes, const GateLimits& limits) {
  // The request line, the headers and the blank line.
  if (bytes.size() > limits.max_head_bytes || count_lines(bytes) > limits.max_headers + 2)
    return head_too_large(limits);
  return std::nullopt;
}

HeadParse parse_request_head(std::string_view bytes, const GateLimits& limits) {
  HeadParse out;
  // Repeated here so the limits also hold for a head that was not checked while it arrived.
  if (auto refusal = check_partial_head(bytes, limits)) {
    out.refusal = std::move(refusal);
    return out;
  }
  // Sets only the refusal and leaves `out.head` empty, so a caller finds exactly one of the two
  // filled.
  auto bad = [&](std::string message) {
    out.refusal = refuse(400, "Bad Request", std::move(message));
    return out;
  };
  RequestHead head;
  bool first = true;
  bool ended = false;
  while (!bytes.empty() && !ended) {
    size_t eol = bytes.find('\n');
    if (eol == std::string_view::npos) return bad("the request head is incomplete");
    std::string_view line = bytes.substr(0, eol);
    bytes.remove_prefix(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // One CR before the LF is already gone, so any CR left is stray. The explicit length 2 is
    // needed to keep the NUL in the search set.
    if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
      return bad("the request head holds a control character");
    if (first) {
      first = false;
      size_t sp1 = line.find(' ');
      // Exactly two spaces are accepted: "GET /a b HTTP/1.1" has a third and is refused.
      size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return bad("malformed request line");
      std::string_view method = line.substr(0, sp1);
      std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string_view version = line.substr(sp2 + 1);
      if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char))
        return bad("malformed request method");
      if (target.empty() || target.front() != '/') return bad("the request target must be a path");
      if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad("unsupported HTTP version");
      head.method = std::string(method);
      head.target = std::string(target);
      continue;
    }
    if (line.empty()) {
      ended = true;
      continue;
    }
    // A folded continuation line is refused too: it either has no colon or starts with a blank,
    // which no header name may hold.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad("malformed header line");
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return bad("malformed header name");
    head.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  }
  if (first) return bad("empty request");
  if (!ended) return bad("the request head is incomplete");
  out.head = std::move(head);
  return out;
}

std::optional<Refusal> judge_request(const RequestHead& head, const GateRules& rules) {
  auto allowed = [](const std::vector<std::string>& list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  // Requests from pages of any other site, or through a name that resolves
  // to loopback (DNS rebinding), are refused first.
  size_t hosts = 0;
  size_t origins = 0;
  auto host = head.header("Host", &hosts);
  auto origin = head.header("Origin", &origins);
  // The count is tested before `*host` is read, since an absent Host leaves it empty. Values must
  // match a listed one exactly, letter case included.
  if (hosts != 1 || !allowed(rules.hosts, *host) || origins > 1 || (origin && !allowed(rules.origins, *origin)))
    return refuse(403, "Forbidden", "forbidden host or origin");

  // A body whose end is not announced cannot be capped before it is read.
  if (head.header("Transfer-Encoding"))
    return refuse(411, "Length Required", "a request body needs a Content-Length");
  size_t lengths = 0;
  size_t body = 0;
  if (auto length = head.header("Content-Length", &lengths)) {
    // The whole value must be digits that fit size_t: "12a" stops before the end, "+5" does not
    // parse, and a too large number sets `ec`.
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), body);
    if (lengths != 1 || length->empty() || ec != std::errc() || end != length->data() + length->size())
      return refuse(400, "Bad Request", "malformed Content-Length");
  } else if (head.method != "GET" && head.method != "HEAD") {
    // The HTTP library would read such a body to the connection's end, to
    // any path, before a handler sees it.
    return refuse(411, "Length Required", "a request body needs a Content-Length");
  }

  const bool command = head.method == "POST" && head.target.starts_with("/ipc/");
  const std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
  if (command || path == "/events") {
    // Checked before the body size, so a caller without the token gets 403 whatever length it
    // announces.
    if (!carries_token(head, rules)) return refuse(403, "Forbidden", "missing or wrong token");
  }
  if (command) {
    // A body of exactly the limit passes; with 64 MiB, 67108864 bytes are accepted and 67108865
    // refused.
    if (body > rules.limits.max_body_bytes)
      return refuse(413, "Payload Too Large",
                    fmt::format("the request body of {} bytes exceeds the limit of {} MiB", body,
                                rules.limits.max_body_bytes >> 20));
    return std::nullopt;
  }
  // Pages and the event stream take no body.
  if (body > 0) return refuse(413, "Payload Too Large", "this address takes no request body");
  return std::nullopt;
}

bool carries_token(const RequestHead& head, const GateRules& rules) {
  size_t tokens = 0;
  auto token = head.header(rules.token_header, &tokens);
  // The count comes first because `*token` is valid only when a header was found. An empty
  // configured token matches nothing, not even an empty header.
  return tokens == 1 && !rules.token.empty() && equal_in_constant_time(*token, rules.token);
}

// Each line in `extra_headers` must end with its own CRLF, as the blank line follows directly.
// Content-Length is taken after JSON escaping, so it matches the bytes sent.
std::string refusal_response(const Refusal& refusal, std::string_view extra_headers) {
  std::string body = "{\"err\":";
  append_json_string(body, refusal.message);
  body += '}';
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}",
      refusal.status, refusal.reason, body.size(), extra_headers, body);
}

}  // namespace kavrin::http_transport
