#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

// Interspersed hex, the text form of certificate fingerprints in session descriptions and in the
// DTLS layer's fingerprint records: "ab:01:ff".
namespace p2p::webrtc {

// Two lower-case digits per byte joined by ':', 3n - 1 characters; "" for no bytes.
[[nodiscard]] std::string encodeInterspersedHex(base::ByteSpan data);

// Reads either letter case. Every third character must be ':' and no other may be, so a
// trailing colon passes ("ab:" is one byte) while a missing or doubled one fails with
// "unexpected character in interspersed hex string". A bad digit or an odd count of digits
// fails with the hex decoder's error.
[[nodiscard]] base::Result<base::Bytes> decodeInterspersedHexFromASCIIString(std::string_view text);

}  // namespace p2p::webrtc
