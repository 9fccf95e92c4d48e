/*
 * Adapts QUIC streams to byte sources and sinks, with helpers that loop over short reads.
 * streamSource splits an IOResult, which can hold bytes and an error at once, into one or the
 * other. The helpers stop at the first error and rely on successful reads making progress.
 */
#include "quic/http3/stream_io.h"

#include <array>

namespace quic::http3 {

base::Result<size_t> streamSource::Read(std::span<uint8_t> p) {
  if (pending_) return std::unexpected(*pending_);
  // An empty buffer must not reach the loop, which retries reads of 0 bytes without an error.
  if (p.empty()) return 0;
  for (;;) {
    IOResult got = stream_.Read(p);
    if (got.n > 0) {
      if (got.err) pending_ = std::move(got.err);
      return got.n;
    }
    // An error other than a passed deadline ends the stream for good.
    if (got.err) {
      // A timeout isn't kept, so reading can go on once the deadline is moved.
      if (!got.err->IsTimeout()) pending_ = got.err;
      return std::unexpected(std::move(*got.err));
    }
  }
}

base::Result<size_t> streamSink::Write(base::ByteSpan p) {
  IOResult put = stream_.Write(p);
  if (put.err) return std::unexpected(std::move(*put.err));
  return put.n;
}

base::Result<size_t> countingReader::Read(std::span<uint8_t> p) {
  auto n = r_.Read(p);
  if (n) count_ += *n;
  return n;
}

base::Result<uint8_t> countingReader::ReadByte() {
  auto b = r_.ReadByte();
  if (b) ++count_;
  return b;
}

base::Result<void> readFull(quicvarint::Source& r, std::span<uint8_t> p) {
  while (!p.empty()) {
    auto n = r.Read(p);
    if (!n) return std::unexpected(n.error());
    p = p.subspan(*n);
  }
  return {};
}

base::Result<void> discard(quicvarint::Source& r, uint64_t length) {
  std::array<uint8_t, 1024> buf{};
  while (length > 0) {
    // A length of 2500 takes reads of 1024, 1024 and 452 bytes when each is filled.
    const size_t want = length < buf.size() ? static_cast<size_t>(length) : buf.size();
    auto n = r.Read(std::span(buf.data(), want));
    if (!n) return std::unexpected(n.error());
    length -= *n;
  }
  return {};
}

}  // namespace quic::http3
