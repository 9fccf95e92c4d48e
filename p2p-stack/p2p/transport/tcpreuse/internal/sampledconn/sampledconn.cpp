/*
 * Reads three bytes from a TCP connection and wraps it so that they are not lost to later readers.
 * PeekBytes consumes them from the socket and stores a copy in the wrapper; Read and WriteTo share
 * the count of bytes already given back and turn to the socket once it reaches three.
 */
#include "p2p-stack/p2p/transport/tcpreuse/internal/sampledconn/sampledconn.h"

#include <algorithm>

#include "base/full_io.h"

namespace p2p::tcpreuse::sampledconn {

const base::Error& ErrUnexpectedEOF() {
  // Allocated once and not freed, so the reference stays valid even while other statics are
  // destroyed.
  static const base::Error& err = *new base::Error("unexpected EOF");
  return err;
}

base::Result<size_t> wrappedSampledConn::Read(std::span<uint8_t> buf) {
  if (bytesPeeked_ >= kPeekSize || buf.empty()) return conn_->Read(buf);
  // A read is served from the sample or from the socket, not both: with one byte given back and
  // room for 64, it returns the remaining 2 and does not block for more.
  const size_t n = std::min(buf.size(), kPeekSize - bytesPeeked_);
  std::copy_n(peekedBytes_.begin() + bytesPeeked_, n, buf.begin());
  bytesPeeked_ += static_cast<uint8_t>(n);
  return n;
}

base::Result<int64_t> wrappedSampledConn::WriteTo(network::RawConn& dst) {
  // The socket's own copy starts after the sample, so the sample goes first.
  const size_t pending = kPeekSize - bytesPeeked_;
  if (pending > 0) {
    auto ok = base::WriteFull(dst, base::ByteSpan(peekedBytes_.data() + bytesPeeked_, pending));
    if (!ok) return std::unexpected(ok.error());
    bytesPeeked_ = kPeekSize;
  }
  auto rest = conn_->WriteTo(dst);
  if (!rest) return std::unexpected(rest.error());
  return static_cast<int64_t>(pending) + *rest;
}

base::Result<std::pair<Sample, std::shared_ptr<wrappedSampledConn>>> PeekBytes(
    const std::shared_ptr<network::RawConn>& conn) {
  auto tcp = std::dynamic_pointer_cast<network::ManetTCPConnInterface>(conn);
  if (!tcp) return std::unexpected(base::Error("passed conn is not a TCPConn"));
  Sample sample{};
  size_t got = 0;
  while (got < kPeekSize) {
    // A read may return fewer bytes than asked, so the loop goes on behind what it has: after 1
    // byte, the next read has room for 2.
    auto n = tcp->Read(std::span(sample).subspan(got));
    if (!n) {
      if (n.error().Is(base::kEOF)) return std::unexpected(ErrUnexpectedEOF());
      return std::unexpected(n.error());
    }
    got += *n;
  }
  return std::pair(sample, std::make_shared<wrappedSampledConn>(std::move(tcp), sample));
}

}  // namespace p2p::tcpreuse::sampledconn
