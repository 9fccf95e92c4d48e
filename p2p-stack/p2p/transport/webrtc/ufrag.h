#pragma once

#include <string>
#include <string_view>

// ICE username fragments of WebRTC-direct. The password always equals the fragment: the listener
// learns it from the USERNAME of the dialler's STUN request, as nothing else passes between them.
namespace p2p::webrtc {

inline constexpr std::string_view kUfragPrefix = "libp2p+webrtc+v1/";
inline constexpr size_t kUfragRandomChars = 32;

// A new fragment: the prefix and 32 characters drawn uniformly from the ASCII letters and digits,
// by a ChaCha8 generator seeded from the secure random source. Thread-safe.
[[nodiscard]] std::string genUfrag();

}  // namespace p2p::webrtc
