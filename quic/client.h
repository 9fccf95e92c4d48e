#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "base/endpoint.h"
#include "base/error.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/version.h"

namespace quic {

// Fills in the TLS server name when `tls_conf` has none: the host part of `host` (host:port, or
// the whole text when it has no port), or the IP of `remote` when `host` is empty.
void setTLSConfigServerName(handshake::TLSConfig& tls_conf, const base::Endpoint& remote,
                            std::string_view host);

}  // namespace quic
