// Snapshot file names: a name that parses is a real calendar second that
// writes back as the same name, and every stamp we write parses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/rfc3339.hpp"
#include "workspace/snapshot_store.hpp"

using namespace kavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto seconds = workspace::parse_snapshot_stamp(text)) {
    const int64_t days = *seconds >= 0 ? *seconds / 86400 : (*seconds - 86399) / 86400;
    const int64_t in_day = *seconds - days * 86400;
    int64_t year = 0;
    unsigned month = 0, day = 0;
    rfc3339::civil_from_days(days, year, month, day);
    char again[32];
    std::snprintf(again, sizeof again, "%04lld%02u%02u_%02lld%02lld%02lld", static_cast<long long>(year), month, day,
                  static_cast<long long>(in_day / 3600), static_cast<long long>(in_day / 60 % 60),
                  static_cast<long long>(in_day % 60));
    if (std::string_view(again) != text) __builtin_trap();
  }
  if (size >= sizeof(int64_t)) {
    int64_t t = 0;
    std::memcpy(&t, data, sizeof t);
    // Years 1000-9999 in any time zone: the range a four-digit stamp holds.
    t = -30'000'000'000LL + static_cast<int64_t>(static_cast<uint64_t>(t) % 280'000'000'000ULL);
    if (!workspace::parse_snapshot_stamp(workspace::snapshot_stamp(static_cast<std::time_t>(t)))) __builtin_trap();
  }
  return 0;
}
