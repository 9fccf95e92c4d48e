#pragma once

#include <sys/socket.h>

#include <optional>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/endpoint.h"
#include "base/result.h"
#include "base/time.h"
#include "quic/internal/handshake/token_protector.h"
#include "quic/internal/protocol/connection_id.h"

namespace quic::handshake {

// A decoded address-validation token. Whether it is fresh enough and what to do with an invalid
// one is the server's decision.
struct Token {
  bool IsRetryToken = false;
  base::WallTime SentTime{};
  // Set for Retry tokens only.
  protocol::ConnectionID OriginalDestConnectionID{};
  protocol::ConnectionID RetrySrcConnectionID{};

  // Whether `addr` is the address the token was issued to: the IP address byte for byte (an
  // IPv4 address and its IPv4-mapped IPv6 form differ), the port not compared.
  [[nodiscard]] bool ValidateRemoteAddr(const base::Endpoint& addr) const;

 private:
  friend class TokenGenerator;
  base::Bytes encodedRemoteAddr_;
};

// Issues and reads the tokens of Retry packets and NEW_TOKEN frames: a DER SEQUENCE {retry flag,
// client address, issue time in Unix nanoseconds, original destination connection ID, Retry
// source connection ID}, sealed by the token protector. Holds only the key and the clock that
// stamps the issue time (it outlives the generator): thread-safe.
class TokenGenerator {
 public:
  explicit TokenGenerator(const TokenProtectorKey& key,
                          const base::Clock& clock = base::RealClock())
      : tokenProtector_(key), clock_(clock) {}

  [[nodiscard]] base::Bytes NewRetryToken(const base::Endpoint& raddr,
                                          const protocol::ConnectionID& orig_dest_conn_id,
                                          const protocol::ConnectionID& retry_src_conn_id) const;
  [[nodiscard]] base::Bytes NewToken(const base::Endpoint& raddr) const;
  // No token (and no error) for an empty input; otherwise the token, or why it cannot be read.
  [[nodiscard]] base::Result<std::optional<Token>> DecodeToken(base::ByteSpan encrypted) const;

 private:
  [[nodiscard]] base::Bytes NewTokenFor(bool is_retry, const base::Endpoint& raddr,
                                        const protocol::ConnectionID& orig_dest_conn_id,
                                        const protocol::ConnectionID& retry_src_conn_id) const;

  TokenProtector tokenProtector_;
  const base::Clock& clock_;
};

// The token form of an address: 0x00 and the IP address bytes as held (4 for AF_INET, 16 for
// AF_INET6), or 0x01 and a text form for an empty endpoint.
[[nodiscard]] base::Bytes encodeRemoteAddr(const base::Endpoint& addr);

}  // namespace quic::handshake
