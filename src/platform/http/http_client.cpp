/*
 * Sends one HTTP request per call through its own libcurl handle and gathers the answer in memory.
 * The URL is parsed and checked first, then the handle is set up, the transfer runs to its end on
 * the calling thread, and its outcome is sorted by whether a status arrived: without one the call
 * fails, with one the caller gets a Response that may carry a body error. The two callbacks write
 * into locals of send() through plain pointers, so those locals have to outlive the transfer.
 */
#include "platform/http/http_client.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "common/text.hpp"

namespace kavrin::http {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string sending_failure(std::string_view cause) { return "error sending request: " + std::string(cause); }

// Ends a transfer whose answer has not grown for the client's answer time-out.
struct AnswerWatch {
  std::chrono::milliseconds limit;
  // Set when the watch is made, just before the transfer, so time spent connecting counts towards
  // the limit as well.
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
  curl_off_t received = 0;
  bool fired = false;
};

// Called by libcurl again and again during the transfer, also while nothing arrives; a non-zero
// return makes it abort. With a limit of 30 s and the last growth seen at 10 s, calls before 40 s
// return 0 and the first one from then on returns 1.
int watch_answer(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* watch = static_cast<AnswerWatch*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (dlnow != watch->received) {
    watch->received = dlnow;
    watch->last_byte = now;
    return 0;
  }
  if (now - watch->last_byte < watch->limit) return 0;
  // Tells send() that the abort came from here, which the curl code alone would not say in the
  // user's terms.
  watch->fired = true;
  return 1;
}

std::string answer_timeout_text(std::chrono::milliseconds limit) {
  return "Kavrin stopped waiting: no answer came within " + text::duration_words(limit);
}

// The chunk has no terminating NUL, so its length comes from the arguments. Returning anything but
// the full count would make libcurl fail the transfer.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// libcurl's own texts for a code name no URL or header; the system's text for
// the socket error says why a connection failed.
std::string describe(CURL* handle, CURLcode code) {
  std::string text = curl_easy_strerror(code);
  // Stays 0 when no system call failed, and then no bracket is added; a refused connection ends in
  // "(Connection refused)".
  long os_error = 0;
  if (curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0) {
    text += " (";
    text += std::strerror(static_cast<int>(os_error));
    text += ")";
  }
  return text;
}

// Parses the URL once; the same parse is what libcurl connects to.
Result<std::unique_ptr<CURLU, UrlDeleter>> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return make_error(sending_failure("out of memory"));
  // A std::string can hold a NUL but c_str() is read only up to it, so the URL would be cut short
  // without notice.
  if (url.find('\0') != std::string::npos) return make_error(sending_failure("invalid URL"));
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return make_error(sending_failure(std::string("invalid URL: ") + curl_url_strerror(rc)));
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr)
    return make_error(sending_failure("invalid URL: no scheme"));
  const std::string lowered = text::ascii_lower(scheme);
  // The string belongs to libcurl's allocator; it is copied above and released here before any
  // further return.
  curl_free(scheme);
  if (lowered != "http" && lowered != "https")
    return make_error(sending_failure("unsupported URL scheme: only http and https are allowed"));
  return parsed;
}

}  // namespace

Result<Response> HttpClient::send(const Request& request) const {
  KAVRIN_TRY(url, parse_url(request.url));
  // Declared after `url` and therefore destroyed before it: libcurl keeps a pointer to the parsed
  // URL, not a copy.
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return make_error(sending_failure("could not create a transfer"));
  CURL* h = handle.get();

  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A 3xx answer comes back as an ordinary Response, for which success() is false; the caller
  // decides what to do with it.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 asks for a certificate whose name matches the host.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Without this libcurl may use signals for time-outs while resolving names, which does not go
  // together with calls from several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  // A model may think for minutes before the first byte: keep the idle connection alive.
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    // The append takes the old head and returns the one to keep, so ownership leaves the pointer
    // before the call and comes back after it.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  bool content_type_given = false;
  for (const auto& [name, value] : request.headers) {
    // Compared without regard to case, so a caller's "content-type" also holds back the default
    // added below.
    if (text::iequals_ascii(name, "Content-Type")) content_type_given = true;
    add_header(name + ": " + value);
  }
  if (request.json_body) {
    if (!content_type_given) add_header("Content-Type: application/json");
    // No "100-continue" round trip before the body.
    add_header("Expect:");
    // The explicit size lets a body with a NUL byte go out whole. The data is not copied by
    // libcurl: the request must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.json_body->data());
  }
  if (request.method == "GET" && !request.json_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method != "POST") {
    // Replaces just the verb. The body set above has already made this a POST-style transfer, so a
    // PUT or a GET with a body still sends it.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  Response response;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);

  AnswerWatch watch{options_.answer_timeout};
  // With a zero limit the callback is not installed at all, since a limit of zero would otherwise
  // fire at its first idle call.
  if (options_.answer_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watch_answer);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
    // libcurl leaves the progress callback uncalled unless this is switched off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(h);
  // Read after a failure too: it stays 0 as long as no status line came, and that separates the
  // two kinds of failure below.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (code != CURLE_OK && watch.fired) {
    if (response.status == 0) return make_error(answer_timeout_text(options_.answer_timeout));
    // The status and the part of the body received so far are kept: a 200 that falls silent
    // halfway is a Response with body_error set, not an error.
    response.body_error = answer_timeout_text(options_.answer_timeout);
  } else if (code != CURLE_OK) {
    if (response.status == 0) return make_error(sending_failure(describe(h, code)));
    response.body_error = "error reading response body: " + describe(h, code);
  }
  return response;
}

std::string decode_failure(std::string_view cause) { return "error decoding response body: " + std::string(cause); }

// A code outside the table keeps its number, so 299 gives "299 <unknown status code>".
std::string status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 103: reason = "Early Hints"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non-Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  return std::to_string(status) + " " + (reason ? reason : "<unknown status code>");
}

}  // namespace kavrin::http
