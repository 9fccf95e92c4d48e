#pragma once

// The first bytes of a TCP connection, read ahead to tell its protocol, and the connection that
// gives them back to its first reads.
// Threading: one reader at a time, as for any connection; the other operations are the socket's.

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "p2p-stack/core/network/tcp_conn.h"

namespace p2p::tcpreuse::sampledconn {

inline constexpr size_t kPeekSize = 3;
using Sample = std::array<uint8_t, kPeekSize>;

// "unexpected EOF": the stream ended before the sample was complete.
[[nodiscard]] const base::Error& ErrUnexpectedEOF();

// A connection whose reads begin with the peeked bytes and then go to the socket. Writing the
// stream to another connection (WriteTo) sends the peeked bytes first too; every other operation
// passes to the connection under it.
class wrappedSampledConn final : public network::ManetTCPConnForwarder {
 public:
  wrappedSampledConn(std::shared_ptr<network::ManetTCPConnInterface> conn, Sample peeked)
      : ManetTCPConnForwarder(std::move(conn)), peekedBytes_(peeked) {}

  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<int64_t> WriteTo(network::RawConn& dst) override;

 private:
  const Sample peekedBytes_;
  uint8_t bytesPeeked_ = 0;  // how many of peekedBytes_ reads gave back
};

// Reads exactly the first kPeekSize bytes of `conn`. Fails with "passed conn is not a TCPConn"
// for a connection without the TCP operations, with ErrUnexpectedEOF() when the stream ends
// first, and with the read's error; then no connection is returned and `conn` is left open.
[[nodiscard]] base::Result<std::pair<Sample, std::shared_ptr<wrappedSampledConn>>> PeekBytes(
    const std::shared_ptr<network::RawConn>& conn);

}  // namespace p2p::tcpreuse::sampledconn
