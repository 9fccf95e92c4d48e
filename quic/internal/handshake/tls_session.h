#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "quic/internal/handshake/tls_config.h"

namespace quic::handshake {

// Payload of an error that carries a TLS alert (sent by us or received from the peer).
struct TLSAlertError {
  uint8_t Alert = 0;
};

// What the two GnuTLS drivers (QUIC's and the byte stream's) share: one session carrying a
// TLSConfig's settings, its peer check and its key log. The session's user pointer is this
// object; no callback lets an exception out.
class tlsSession {
 public:
  tlsSession(const tlsSession&) = delete;
  tlsSession& operator=(const tlsSession&) = delete;

  // The session a GnuTLS callback was called for.
  [[nodiscard]] static tlsSession& Of(gnutls_session_t s);

 protected:
  explicit tlsSession(TLSConfig config);
  ~tlsSession();

  // Makes the session (any earlier one is dropped) and applies the configuration: TLS 1.3 only
  // (`priority_suffix` follows the configured priority), certificates, server name, the peer
  // check, client certificates and ALPN. The key-log function is always ours, so GnuTLS's own,
  // which follows SSLKEYLOGFILE, never sees a secret; ours writes only to the configured writer.
  [[nodiscard]] base::Result<void> InitSession(bool server, unsigned flags,
                                               const char* priority_suffix);
  // The handshake's error for GnuTLS code `rv`, which it also keeps as the session's failure.
  // A refused peer certificate is its cause. Sends the fitting alert unless one went out.
  [[nodiscard]] base::Error Fail(int rv);
  [[nodiscard]] std::vector<base::Bytes> PeerCertificates() const;
  [[nodiscard]] std::string NegotiatedProtocol() const;

  TLSConfig config_;
  gnutls_session_t session_ = nullptr;
  bool server_ = false;
  std::optional<uint8_t> alert_;
  std::optional<base::Error> failure_;
  // Why VerifyPeerCertificate refused the peer; the handshake's error carries it.
  std::optional<base::Error> peer_rejected_;

 private:
  friend struct tlsSessionCallbacks;
};

}  // namespace quic::handshake
