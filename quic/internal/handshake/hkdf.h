#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.h"

namespace quic::handshake {

// The hash functions of the TLS 1.3 cipher suites.
enum class Hash : uint8_t {
  kSHA256 = 1,
  kSHA384 = 2,
};

// Output length of `hash` in bytes.
[[nodiscard]] int HashSize(Hash hash);

// HKDF-Extract (RFC 5869): the pseudo-random key of `secret` under `salt`, HashSize bytes.
[[nodiscard]] base::Bytes HkdfExtract(Hash hash, base::ByteSpan secret, base::ByteSpan salt);

// HKDF-Extract followed by HKDF-Expand with `info`, filling `out`.
void Hkdf(Hash hash, base::ByteSpan secret, base::ByteSpan salt, base::ByteSpan info,
          std::span<uint8_t> out);

// HKDF-Expand-Label of TLS 1.3 (RFC 8446, section 7.1): `length` bytes expanded from `secret`
// with the info <length, "tls13 " + label, context>.
[[nodiscard]] base::Bytes HkdfExpandLabel(Hash hash, base::ByteSpan secret, base::ByteSpan context,
                                          std::string_view label, int length);

}  // namespace quic::handshake
