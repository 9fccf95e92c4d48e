#pragma once

// The certificates of a WebTransport listener: self-signed, accepted by their hash, and derived
// from the node key and their start time alone, so that a restarted node presents (and
// advertises) the same ones.

#include <memory>

#include "base/bytes.h"
#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/p2p/security/tls/certificate.h"
#include "quic/tls_config.h"

namespace p2p::webtransport {

// A certificate with the P-256 key it certifies (the raw scalar and point).
struct GeneratedCert {
  base::Bytes der;
  base::Bytes d, x, y;
};

// The certificate for [start, end]: serial number, key pair and signature all follow from the
// node key's raw bytes and `start`.
[[nodiscard]] base::Result<GeneratedCert> GenerateCert(const crypto::PrivKey& key,
                                                       base::WallTime start, base::WallTime end);

// One certificate ready to serve: a TLS configuration holding it and its key (ALPN "h3"), the
// parsed certificate and its SHA-256. Immutable once made.
class CertConfig {
 public:
  [[nodiscard]] const ::quic::handshake::TLSConfig& TLSConf() const { return tls_conf_; }
  [[nodiscard]] const base::Bytes& Der() const { return der_; }
  [[nodiscard]] gnutls_x509_crt_t Leaf() const { return leaf_.get(); }
  [[nodiscard]] const base::Bytes& Sha256() const { return sha256_; }
  [[nodiscard]] base::WallTime Start() const { return start_; }
  [[nodiscard]] base::WallTime End() const { return end_; }

 private:
  friend base::Result<std::shared_ptr<const CertConfig>> NewCertConfig(const crypto::PrivKey&,
                                                                       base::WallTime,
                                                                       base::WallTime);
  CertConfig() = default;

  ::quic::handshake::TLSConfig tls_conf_;
  base::Bytes der_;
  tls::Certificate leaf_;
  base::Bytes sha256_;
  base::WallTime start_;
  base::WallTime end_;
};

[[nodiscard]] base::Result<std::shared_ptr<const CertConfig>> NewCertConfig(
    const crypto::PrivKey& key, base::WallTime start, base::WallTime end);

}  // namespace p2p::webtransport
