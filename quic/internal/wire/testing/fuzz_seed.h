#pragma once

#include "base/bytes.h"

namespace quic::wire::testing {

// `seed` with `input` XORed over it, cut short by as many bytes as the input's first byte says
// (modulo the seed's length). A fuzz engine that starts from empty inputs thus also reaches the
// deep paths of a well-formed packet: small inputs are small changes to it.
[[nodiscard]] base::Bytes OverlayOnSeed(base::ByteSpan seed, base::ByteSpan input);

}  // namespace quic::wire::testing
