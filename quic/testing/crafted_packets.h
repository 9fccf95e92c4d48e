#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/endpoint.h"
#include "base/result.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/wire/extended_header.h"
#include "quic/udp_socket.h"

namespace quic::testing {

// Datagrams as a client would send them, built from the wire format alone.

// A client Initial of exactly `size` bytes (PING and PADDING), protected with the Initial keys of
// `dest`.
[[nodiscard]] base::Bytes ClientInitial(const protocol::ConnectionID& dest,
                                        const protocol::ConnectionID& src, base::ByteSpan token,
                                        size_t size,
                                        protocol::Version version = protocol::kVersion1);
// A long header of `version` with the given IDs (each 0 to 255 bytes) padded to `size` bytes.
[[nodiscard]] base::Bytes UnknownVersionPacket(uint32_t version, base::ByteSpan dest,
                                               base::ByteSpan src, size_t size);
// A 0-RTT packet of version 1 for `dest` (contents not protected: the server only queues it).
[[nodiscard]] base::Bytes ZeroRTTPacket(const protocol::ConnectionID& dest,
                                        const protocol::ConnectionID& src, size_t size);
// A short header for `dest` padded with random bytes to `size`.
[[nodiscard]] base::Bytes ShortHeaderPacket(const protocol::ConnectionID& dest, size_t size);

// A server's Initial answer with protection removed, using the Initial keys of `client_dest`.
struct OpenedInitial {
  wire::ExtendedHeader hdr;
  base::Bytes payload;
  size_t pn_len = 0;
};
[[nodiscard]] base::Result<OpenedInitial> OpenServerInitial(
    base::ByteSpan datagram, const protocol::ConnectionID& client_dest);
// The error code of the transport CONNECTION_CLOSE at the front of `payload`.
[[nodiscard]] base::Result<uint64_t> ConnectionCloseCode(base::ByteSpan payload);

// A plain UDP socket on a loopback address that sends crafted datagrams and reads answers with a
// watchdog.
class PlainPeer {
 public:
  explicit PlainPeer(const char* ip = "127.0.0.1");
  void Send(base::ByteSpan b, const base::Endpoint& to);
  // The next datagram, or nullopt when none came within `wait` (real time).
  [[nodiscard]] std::optional<base::Bytes> Receive(base::Duration wait = base::seconds(2));
  [[nodiscard]] base::Endpoint Addr() const { return socket_->LocalAddr(); }
  [[nodiscard]] UdpSocket& Socket() { return *socket_; }

 private:
  std::shared_ptr<UdpSocket> socket_;
};

}  // namespace quic::testing
