/*
 * Answers requests for the application's URI scheme from memory. Registration bundles the asset
 * table, the reply streams and a ready-made content security policy into one block, which WebKit
 * passes back with each request. A request is first checked against the application's origin, then
 * goes to the reply streams if its path has their prefix, and otherwise to the asset table.
 */
#include "shell/desktop/app_scheme.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <string>

#include "platform/webview/app_origin.hpp"
#include "platform/webview/page_policy.hpp"

namespace kavrin::shell {
namespace {

void finish_not_found(WebKitURISchemeRequest* request, const char* why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The policy is built once, at registration, and owned here; the table and the streams are only
// borrowed.
struct SchemeSources {
  const assets::AssetTable* table;
  ReplyStreams* replies;
  std::string policy;
};

void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto* sources = static_cast<const SchemeSources*>(data);
  const assets::AssetTable* table = sources->table;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Only the one origin is ours; "kavrin://other/" would be an origin of its own.
  if (uri == nullptr || !webview::is_app_url(uri)) {
    finish_not_found(request, "not an address of the application");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Tested before the asset table, so an asset whose path began with the same prefix could not be
  // reached.
  if (path != nullptr && sources->replies != nullptr && std::string_view(path).starts_with(kReplyStreamPath)) {
    answer_reply_stream(request, *sources->replies, path, sources->policy);
    return;
  }
  auto asset = table != nullptr ? table->lookup(path != nullptr ? path : "/") : std::nullopt;
  if (!asset) {
    finish_not_found(request, "the embedded front end has no entry page");
    return;
  }
  // The bytes move into a heap string that GBytes then owns, so the body is not copied again and
  // is freed when the last reference to the bytes goes.
  auto* body = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : webview::kPageHeaders) {
    soup_message_headers_append(headers, std::string(name).c_str(), std::string(value).c_str());
  }
  // The loop has appended the fixed policy, and replacing it leaves a single header. With two, the
  // browser would enforce both, and the fixed one would block connections to the reply origin.
  soup_message_headers_replace(headers, "Content-Security-Policy", sources->policy.c_str());
  soup_message_headers_replace(headers, "Content-Type", asset->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response keeps the stream and the stream keeps the bytes, so the body stays readable after
  // these references are dropped.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, const assets::AssetTable* table, ReplyStreams* replies,
                         std::string_view reply_origin) {
  std::string scheme(webview::kAppScheme);
  auto* sources = new SchemeSources{table, replies, webview::content_security_policy_connecting_to(reply_origin)};
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer, sources,
                                         [](gpointer p) { delete static_cast<SchemeSources*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace kavrin::shell
