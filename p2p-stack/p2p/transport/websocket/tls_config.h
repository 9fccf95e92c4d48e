#pragma once

// TLS settings of secure WebSocket dials and listeners (TLS 1.3 only).

#include <string>

namespace p2p::websocket {

struct TLSClientConfig {
  // PEM certificates trusted for the server; empty: the system's roots. The certificate must
  // name the server name, or the dialled host when there is none.
  std::string RootCAs;
};

struct TLSServerConfig {
  // PEM certificate chain, the server's own first, and its PEM private key.
  std::string CertificateChain;
  std::string PrivateKey;
};

}  // namespace p2p::websocket
