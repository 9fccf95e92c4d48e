#pragma once

#include "quic/config.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/transport_parameters.h"

namespace quic {

// The transport parameters a connection announces, from its completed Config and its side. The
// connection-ID parameters and the server's stateless reset token are the constructor's to fill
// in. A server with DATAGRAM support and either side in gaming mode announce twice the usual ACK
// delay (52 ms), which covers the longer delay gaming-mode acknowledgements wait; else 26 ms.
[[nodiscard]] wire::TransportParameters OurTransportParameters(const Config& config,
                                                               protocol::Perspective perspective);

}  // namespace quic
