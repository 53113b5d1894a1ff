// The loopback transport's readers of outside bytes: the request head, the
// gate's judgement, the redirect target, and the asset lookup of a path.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/assets/asset_table.hpp"
#include "shell/headless/request_gate.hpp"

using namespace kavrin;
using namespace kavrin::http_transport;

// The embedded table is not linked here; the target reads tables of its own.
extern "C" const uint8_t kavrin_assets_begin[1] = {0};
extern "C" const uint8_t kavrin_assets_end[1] = {0};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  GateLimits limits;
  limits.max_head_bytes = 2048;
  limits.max_headers = 20;
  (void)check_partial_head(bytes, limits);
  if (auto end = find_head_end(bytes)) {
    if (*end > bytes.size()) __builtin_trap();
    auto parsed = parse_request_head(bytes.substr(0, *end), limits);
    if (parsed.head.has_value() == parsed.refusal.has_value()) __builtin_trap();
    if (parsed.head) {
      GateRules rules;
      rules.hosts = {"127.0.0.1:8080"};
      rules.origins = {"http://127.0.0.1:8080"};
      rules.token = "t0k3n";
      // The event stream and commands never pass without the token.
      const bool allowed = !judge_request(*parsed.head, rules);
      if (allowed && !carries_token(*parsed.head, rules)) {
        std::string_view target = parsed.head->target;
        if (target.substr(0, target.find('?')) == "/events") __builtin_trap();
        if (parsed.head->method == "POST" && target.starts_with("/ipc/")) __builtin_trap();
      }
    }
  }
  (void)assets::percent_decode_lossy(bytes);
  (void)assets::content_type_for(bytes);
  // A packed table read from the input, then looked up by a path.
  auto table = assets::AssetTable::parse({data, size});
  if (table.ok()) (void)table->lookup(bytes.substr(0, std::min<size_t>(size, 64)));
  return 0;
}
