#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/internal/protocol/text.h"

namespace quic::protocol {

// A QUIC version number as it appears on the wire. Any 32-bit value may arrive from a peer.
enum class Version : uint32_t {};

inline constexpr Version kVersion1{0x1};
inline constexpr Version kVersion2{0x6b3343cf};
inline constexpr Version kVersionDraft29{0xff00001d};
inline constexpr Version kVersionUnknown{0xffffffff};

// The versions this endpoint speaks, in order of preference.
inline constexpr Version kSupportedVersions[] = {kVersion1, kVersion2};

// "v1", "v2", "draft-29", "unknown", "gQUIC 46" for the old Google versions, else "0x…".
[[nodiscard]] std::string String(Version v);

[[nodiscard]] bool IsSupportedVersion(std::span<const Version> supported, Version v);
// Version 1 or one of kSupportedVersions: what a configuration may list.
[[nodiscard]] bool IsValidVersion(Version v);
// The first of `ours`, in our order, that `theirs` also offers; nullopt when none is common.
[[nodiscard]] std::optional<Version> ChooseSupportedVersion(std::span<const Version> ours,
                                                            std::span<const Version> theirs);
// A copy of `versions` with one reserved version (0x?a?a?a?a) at a random position, first and
// last included, so that peers cannot come to rely on a fixed list. Thread-safe.
[[nodiscard]] std::vector<Version> GetGreasedVersions(std::span<const Version> versions);

}  // namespace quic::protocol
