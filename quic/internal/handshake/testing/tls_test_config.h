#pragma once

#include "quic/internal/handshake/tls_config.h"

namespace quic::handshake::testing {

// A server and a client configuration made for one test: a fresh self-signed ECDSA P-256
// certificate for "localhost" that only the client trusts, ALPN "zerla-test", a client session
// cache. Nothing of it is stored anywhere.
struct TLSTestConfigs {
  TLSConfig server;
  TLSConfig client;
};
[[nodiscard]] TLSTestConfigs MakeTLSTestConfigs();

}  // namespace quic::handshake::testing
