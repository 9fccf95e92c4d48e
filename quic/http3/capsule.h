#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/result.h"
#include "quic/quicvarint/io.h"

namespace quic::http3 {

using CapsuleType = uint64_t;

struct capsule {
  CapsuleType Type = 0;
  // Delivers exactly the value's bytes, then ErrEOF(); a source that ends before them gives
  // ErrUnexpectedEOF(). Reads the parsed source, which outlives it.
  std::unique_ptr<quicvarint::Source> Value;
};

// One capsule header from `r`. A source that ends before the type's first byte gives ErrEOF()
// unchanged (a clean end of the capsule sequence); one that ends later ErrUnexpectedEOF().
[[nodiscard]] base::Result<capsule> ParseCapsule(quicvarint::Reader& r);

// Writes type, length and value; the first failing write's error.
[[nodiscard]] base::Result<void> WriteCapsule(quicvarint::Sink& w, CapsuleType type,
                                              base::ByteSpan value);

}  // namespace quic::http3
