#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "quic/quicvarint/io.h"
#include "quic/stream_interfaces.h"

namespace quic::testing {

// Everything up to the end of the stream, or the error that came first.
inline base::Result<base::Bytes> ReadAll(ReceiveStream& s) {
  base::Bytes all;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    IOResult r = s.Read(buf);
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (!r.err) continue;
    if (r.err->Is(quicvarint::ErrEOF())) return all;
    return std::unexpected(*r.err);
  }
}

}  // namespace quic::testing
