/*
 * Assembles the start-up configuration from the constants in app_identity.hpp and attaches the
 * embedded assets. The version and the development address are kept as text there and parsed here,
 * so a malformed constant surfaces as an error from build_generated_context.
 */
#include "app/generated_context.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "app/app_identity.hpp"

namespace kavrin::app {
namespace {

// Accepts plain decimal digits only: empty text, a leading zero (`05`, though `0` is fine), a
// sign, trailing characters and values beyond 32 bits all fail.
bool parse_number(std::string_view text, uint32_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  Version v;
  uint32_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    std::string_view piece = i < 2 ? rest.substr(0, dot) : rest;
    if ((i < 2 && dot == std::string_view::npos) || !parse_number(piece, *parts[i])) {
      return make_error(fmt::format("invalid version `{}`", text));
    }
    if (i < 2) rest.remove_prefix(dot + 1);
  }
  return v;
}

Result<DevelopmentUrl> parse_development_url(std::string_view text) {
  constexpr std::string_view scheme = "http://";
  if (!text.starts_with(scheme)) return make_error(fmt::format("invalid development address `{}`", text));
  std::string_view rest = text.substr(scheme.size());
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  DevelopmentUrl url;
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto colon = authority.rfind(':');
  uint32_t port = 0;
  // The port is mandatory and the host may not be empty. Parsing into 32 bits lets 70000 be read
  // and then refused, not cut down by the cast below.
  if (colon == std::string_view::npos || colon == 0 || !parse_number(authority.substr(colon + 1), port) ||
      port > 65535) {
    return make_error(fmt::format("invalid development address `{}`", text));
  }
  url.host = std::string(authority.substr(0, colon));
  url.port = static_cast<uint16_t>(port);
  return url;
}

Result<GeneratedContext> build_generated_context() {
  GeneratedContext context;
  AppConfig& c = context.config;
  c.identifier = kIdentifier;
  c.product_name = kProductName;
  KAVRIN_TRY(version, parse_version(kVersionText));
  c.version = version;
  c.description = kDescription;
  c.authors = kAuthors;
  c.main_window = {std::string(kMainWindowLabel), "index.html", std::string(kMainWindowTitle), kMainWindowWidth,
                   kMainWindowHeight, true};
  KAVRIN_TRY(dev_url, parse_development_url(kDevelopmentUrl));
  c.development_url = std::move(dev_url);
  KAVRIN_TRY(assets, assets::embedded_assets());
  context.assets = assets;
  return context;
}

}  // namespace kavrin::app
