#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace base {

// Reads until `buf` is full from any source whose Read(span) returns Result<size_t>, as a
// connection or stream may hand over fewer bytes than asked. A read of nothing counts as the end,
// so a source that returns 0 cannot spin the loop.
template <typename Source>
[[nodiscard]] Result<void> ReadFull(Source& source, std::span<uint8_t> buf) {
  for (size_t done = 0; done < buf.size();) {
    auto n = source.Read(buf.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(kEOF);
    done += *n;
  }
  return {};
}

// Writes all of `data` to any sink whose Write(span) returns Result<size_t>.
template <typename Sink>
[[nodiscard]] Result<void> WriteFull(Sink& sink, ByteSpan data) {
  for (size_t done = 0; done < data.size();) {
    auto n = sink.Write(data.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(Error("short write: nothing written"));
    done += *n;
  }
  return {};
}

}  // namespace base
