#pragma once

#include "p2p-stack/p2p/protocol/circuitv2/relay/asn.h"

namespace p2p::relay::testing {

// The 16 bytes of an IPv6 address in text; a test failure (and zeros) for anything else.
[[nodiscard]] IPv6Bytes V6(const char* text);

}  // namespace p2p::relay::testing
