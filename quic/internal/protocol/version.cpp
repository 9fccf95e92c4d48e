#include "quic/internal/protocol/version.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/clock.h"
#include "base/random.h"
#include "base/sync.h"

namespace quic::protocol {
namespace {

constexpr uint32_t kGQUICFirst = 0x51303031;  // "Q001"
constexpr uint32_t kGQUICLast = 0x51303439;   // "Q049"

// Greasing needs uniform draws, not secret ones. The lock keeps one call's two draws together.
struct GreaseSource {
  base::Mutex mu;
  base::SeededRandom rng{
      static_cast<uint64_t>(base::RealClock().WallNow().time_since_epoch().count())};
};

GreaseSource& Grease() {
  static GreaseSource& source = *new GreaseSource();
  return source;
}

}  // namespace

std::string String(Version v) {
  const auto n = static_cast<uint32_t>(v);
  if (v == kVersion1) return "v1";
  if (v == kVersion2) return "v2";
  if (v == kVersionDraft29) return "draft-29";
  if (v == kVersionUnknown) return "unknown";
  if (n >= kGQUICFirst && n <= kGQUICLast) {
    return fmt::format("gQUIC {}", 10 * (n - 0x51303030) / 256 + n % 16);
  }
  return fmt::format("{:#x}", n);
}

bool IsSupportedVersion(std::span<const Version> supported, Version v) {
  return std::ranges::find(supported, v) != supported.end();
}

bool IsValidVersion(Version v) {
  return v == kVersion1 || IsSupportedVersion(kSupportedVersions, v);
}

std::optional<Version> ChooseSupportedVersion(std::span<const Version> ours,
                                              std::span<const Version> theirs) {
  for (Version v : ours) {
    if (IsSupportedVersion(theirs, v)) return v;
  }
  return std::nullopt;
}

std::vector<Version> GetGreasedVersions(std::span<const Version> versions) {
  GreaseSource& source = Grease();
  std::lock_guard lock(source.mu);
  const auto pos = static_cast<size_t>(source.rng.Uint64n(versions.size() + 1));
  const uint32_t random = source.rng.Uint32();
  const Version reserved{(random | 0x0a0a0a0au) & 0xfafafafau};
  std::vector<Version> greased;
  greased.reserve(versions.size() + 1);
  greased.insert(greased.end(), versions.begin(), versions.begin() + static_cast<ptrdiff_t>(pos));
  greased.push_back(reserved);
  greased.insert(greased.end(), versions.begin() + static_cast<ptrdiff_t>(pos), versions.end());
  return greased;
}

}  // namespace quic::protocol
