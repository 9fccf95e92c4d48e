#pragma once

#include <memory>

#include "base/bytes.h"
#include "quic/internal/handshake/packet_protection.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"

namespace quic::handshake {

// The client and server Initial secrets (RFC 9001, section 5.2; RFC 9369, section 3.3.1),
// derived from the client's first destination connection ID.
struct InitialSecrets {
  base::Bytes client;
  base::Bytes server;
};
[[nodiscard]] InitialSecrets ComputeInitialSecrets(const protocol::ConnectionID& conn_id,
                                                   protocol::Version version);

// The protection of Initial packets: a sealer with our own secret, an opener with the peer's.
// A server without a connection uses it to answer a client directly.
struct InitialAEAD {
  std::unique_ptr<LongHeaderSealer> sealer;
  std::unique_ptr<LongHeaderOpener> opener;
};
[[nodiscard]] InitialAEAD NewInitialAEAD(const protocol::ConnectionID& conn_id,
                                         protocol::Perspective perspective,
                                         protocol::Version version);

}  // namespace quic::handshake
