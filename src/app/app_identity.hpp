/*
 * Compile-time constants for the identity, the development address and the main window, which
 * build_generated_context copies or parses into the start-up configuration.
 */
#pragma once
// The application's fixed identity and its windows.

#include <string_view>

#include "platform/fs/xdg_dirs.hpp"

namespace kavrin::app {

inline constexpr std::string_view kIdentifier = files::kAppIdentifier;
inline constexpr std::string_view kProductName = "Kavrin";
// Must stay three dot-separated numbers without leading zeros: parse_version refuses anything
// else, and start-up then ends.
inline constexpr std::string_view kVersionText = "0.5.1";
inline constexpr std::string_view kDescription = "A DB Viewer App";
inline constexpr std::string_view kAuthors = "you";
inline constexpr std::string_view kDevelopmentUrl = "http://localhost:1424/";

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "Kavrin";
inline constexpr int kMainWindowWidth = 1200;
inline constexpr int kMainWindowHeight = 900;

}  // namespace kavrin::app
