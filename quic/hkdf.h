#pragma once
// HKDF (RFC 5869) for users of the QUIC stack that derive keys of their own.

#include "quic/internal/handshake/hkdf.h"

namespace quic {

using handshake::Hash;
using handshake::Hkdf;

}  // namespace quic
