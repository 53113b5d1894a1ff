#pragma once
// What the shell needs before it can show anything: the application
// configuration (identity, version, the main window, the development
// address) and the embedded front end. Built once at start.

#include <cstdint>
#include <functional>
#include <string>

#include "common/result.hpp"
#include "platform/assets/asset_table.hpp"

namespace kavrin::app {

struct Version {
  uint32_t major = 0, minor = 0, patch = 0;
};

struct MainWindowConfig {
  std::string label;
  std::string url;  // the entry page, opened at the root address
  std::string title;
  int width = 0;
  int height = 0;
  bool centered = true;
};

struct DevelopmentUrl {
  std::string host;
  uint16_t port = 0;
  std::string path;
};

struct AppConfig {
  std::string identifier;
  std::string product_name;
  Version version;
  std::string description;
  std::string authors;
  MainWindowConfig main_window;
  DevelopmentUrl development_url;
};

struct GeneratedContext {
  AppConfig config;
  const assets::AssetTable* assets = nullptr;  // the executable's own, never freed
};

using ContextBuilder = std::function<Result<GeneratedContext>()>;

Result<GeneratedContext> build_generated_context();

// "major.minor.patch", each a decimal number.
Result<Version> parse_version(std::string_view text);
// "http://host:port/path".
Result<DevelopmentUrl> parse_development_url(std::string_view text);

}  // namespace kavrin::app
