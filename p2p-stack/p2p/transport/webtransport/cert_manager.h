#pragma once

// Keeps a WebTransport listener's certificate fresh: each is valid for 14 days, the next one is
// advertised before it is used, and all lie on a fixed grid shifted by an offset of the node's
// own, so that a restarted node makes the same certificates and advertises the same hashes.

#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/transport/webtransport/cert_config.h"
#include "p2p-stack/p2p/transport/webtransport/verify.h"
#include "quic/tls_config.h"

namespace p2p::webtransport {

inline constexpr base::Duration kCertValidity = kMaxCertValidity;
// Consecutive certificates overlap by two hours.
inline constexpr base::Duration kCertPeriod = kCertValidity - base::hours(2);
inline constexpr base::Duration kClockSkewAllowance = base::hours(1);
inline constexpr base::Duration kCertOffsetUnit = base::minutes(1);

// The start of the grid period that holds `t`, on the grid of kCertPeriod shifted by `offset`
// from the Unix epoch (in whole milliseconds; the division rounds toward zero).
[[nodiscard]] base::WallTime GetCurrentBucketStartTime(base::WallTime t, base::Duration offset);

// Readers are thread-safe; every value handed out stays as it was after later rolls.
class CertManager {
 public:
  // Makes the current and the next certificate and starts the roller, which moves on to the
  // next one an hour before the current one expires. Times come from `clock`'s wall time, the
  // roller's timer from `clock`, which outlives the manager.
  [[nodiscard]] static base::Result<std::unique_ptr<CertManager>> New(crypto::PrivKeyPtr key,
                                                                      base::Clock& clock);
  ~CertManager();
  CertManager(const CertManager&) = delete;
  CertManager& operator=(const CertManager&) = delete;

  // The TLS configuration of the current certificate.
  [[nodiscard]] ::quic::handshake::TLSConfig GetConfig() const;
  // The certhash components of the current and the next certificate.
  [[nodiscard]] multiaddr::Multiaddr AddrComponent() const;
  // The SHA2-256 multihashes of the previous (once there is one), current and next certificate.
  [[nodiscard]] std::shared_ptr<const std::vector<base::Bytes>> SerializedCertHashes() const;

  // Stops the roller and waits for it. Idempotent; not to be called from a reader's callback.
  void Close();

 private:
  CertManager(crypto::PrivKeyPtr key, base::Clock& clock) : key_(std::move(key)), clock_(clock) {}
  [[nodiscard]] base::Result<void> Init();
  // Makes the certificate after the next and shifts the slots; changes nothing on failure.
  [[nodiscard]] base::Result<void> RollConfig();
  [[nodiscard]] base::Result<void> CacheSerializedCertHashes();
  [[nodiscard]] base::Result<void> CacheAddrComponent();
  void Background(const base::Context& ctx, base::Time first_deadline);

  const crypto::PrivKeyPtr key_;
  base::Clock& clock_;

  mutable base::RWMutex mx_;
  std::shared_ptr<const CertConfig> last_config_;
  std::shared_ptr<const CertConfig> current_config_;
  std::shared_ptr<const CertConfig> next_config_;
  multiaddr::Multiaddr addr_comp_;
  std::shared_ptr<const std::vector<base::Bytes>> serialized_cert_hashes_;

  std::unique_ptr<base::Task> roller_;
};

}  // namespace p2p::webtransport
