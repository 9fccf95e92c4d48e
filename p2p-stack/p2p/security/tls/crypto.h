#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/p2p/security/tls/certificate.h"
#include "quic/tls_config.h"

namespace p2p::tls {

// The ALPN protocol of every libp2p TLS handshake.
inline constexpr std::string_view kALPN = "libp2p";
// The certificate extension that binds the node's key to the certificate's key.
inline constexpr std::string_view kSignedKeyExtensionOID = "1.3.6.1.4.1.53594.1.1";
// What the node key signs, followed by the certificate's SubjectPublicKeyInfo.
inline constexpr std::string_view kCertificatePrefix = "libp2p-tls-handshake:";

// The certificate fields a template fixes instead of the generated ones.
struct CertificateTemplate {
  uint64_t SerialNumber = 0;
  // The subject's (and issuer's) serialNumber attribute.
  std::string SubjectSerialNumber;
  base::WallTime NotBefore;
  base::WallTime NotAfter;
};

// Receives TLS key-log lines (NSS format). Whoever holds them can decrypt the connections.
using KeyLogWriter = std::function<void(std::string_view line)>;

struct IdentityConfig {
  std::optional<CertificateTemplate> CertTemplate;
  tls::KeyLogWriter KeyLogWriter;
};
using IdentityOption = std::function<base::Result<void>(IdentityConfig&)>;
[[nodiscard]] IdentityOption WithCertTemplate(CertificateTemplate tmpl);
[[nodiscard]] IdentityOption WithKeyLogWriter(KeyLogWriter writer);

// The check of one handshake hands the peer's verified key over here, then closes it.
using KeyQueue = base::Chan<crypto::PubKeyPtr>;

struct PeerConfig {
  ::quic::handshake::TLSConfig Config;
  // Capacity 1; closed once the certificate check has run, with the key in it when it passed.
  std::shared_ptr<KeyQueue> Keys;
};

// A node's TLS identity: a self-signed certificate on a throw-away P-256 key that carries the
// node's key and its signature over the certificate's key. Read-only after NewIdentity, so any
// number of handshakes may use it at once.
class Identity {
 public:
  // The configuration for one handshake with `remote` (empty: any peer). Its certificate check
  // accepts exactly the peers whose certificate passes PubKeyFromCertChain and, when `remote` is
  // given, whose key is `remote`'s. Use it for one handshake only.
  [[nodiscard]] PeerConfig ConfigForPeer(const peer::ID& remote) const;

  // The configuration before specialisation: its check refuses every peer.
  [[nodiscard]] const ::quic::handshake::TLSConfig& BaseConfig() const { return config_; }

 private:
  friend base::Result<Identity> NewIdentity(const crypto::PrivKey& key,
                                            const std::vector<IdentityOption>& opts);
  explicit Identity(::quic::handshake::TLSConfig config) : config_(std::move(config)) {}
  ::quic::handshake::TLSConfig config_;
};

[[nodiscard]] base::Result<Identity> NewIdentity(const crypto::PrivKey& key,
                                                 const std::vector<IdentityOption>& opts = {});

// The peer's key, proven by the one certificate of `chain`.
[[nodiscard]] base::Result<crypto::PubKeyPtr> PubKeyFromCertChain(
    std::span<const Certificate> chain);
// The same for certificates as a handshake hands them over (DER).
[[nodiscard]] base::Result<crypto::PubKeyPtr> PubKeyFromRawCerts(
    const std::vector<base::Bytes>& raw_certs);

struct SignedKeyExtension {
  std::string OID;
  bool Critical = false;
  base::Bytes Value;
};
// The extension binding `key` to the certificate key `cert_public_key` (DER
// SubjectPublicKeyInfo).
[[nodiscard]] base::Result<SignedKeyExtension> GenerateSignedExtension(
    const crypto::PrivKey& key, base::ByteSpan cert_public_key);

}  // namespace p2p::tls
