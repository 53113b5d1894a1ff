#pragma once
// The application's own URI scheme: every page and file of the embedded
// front end is answered from the asset table, from memory.

#include <webkit2/webkit2.h>

#include <string_view>

#include "platform/assets/asset_table.hpp"
#include "shell/desktop/reply_streams.hpp"

namespace kavrin::shell {

// Registers the scheme on `context`, as secure (so the pages are a secure
// context: clipboard, module scripts) and CORS-enabled. Reply paths are answered
// from `replies`. Both must outlive the context. The pages may connect to
// `reply_origin` (none when empty), where large replies are read.
void register_app_scheme(WebKitWebContext* context, const assets::AssetTable* table, ReplyStreams* replies,
                         std::string_view reply_origin);

}  // namespace kavrin::shell
