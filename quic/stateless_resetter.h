#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.h"
#include "base/sync.h"
#include "quic/internal/protocol/connection_id.h"

namespace quic {

// The secret from which every stateless reset token of a Transport is derived.
using StatelessResetKey = std::array<uint8_t, 32>;

// Derives the stateless reset token of any connection ID as the first 16 bytes of its
// HMAC-SHA256 under the Transport's key. Thread-safe: the Transport's receive task and every
// connection's run task share one keyed HMAC.
class statelessResetter {
 public:
  ~statelessResetter();
  statelessResetter(const statelessResetter&) = delete;
  statelessResetter& operator=(const statelessResetter&) = delete;

  // The same key and ID always give the same token.
  [[nodiscard]] protocol::StatelessResetToken GetStatelessResetToken(
      const protocol::ConnectionID& id);

 private:
  friend base::Result<std::unique_ptr<statelessResetter>> newStatelessResetter(
      const std::optional<StatelessResetKey>& key);
  statelessResetter(EVP_MAC* mac, EVP_MAC_CTX* h) : mac_(mac), h_(h) {}

  base::Mutex mx_;
  EVP_MAC* mac_;
  EVP_MAC_CTX* h_;  // keyed once; re-initialised with the same key after every token
};

// Keys the HMAC with `key`, or without one with 32 bytes from the cryptographic random source
// (tokens then hold only for this Transport's life). Fails when the random source or the HMAC
// cannot be set up: a guessable key would let anyone reset this endpoint's connections.
[[nodiscard]] base::Result<std::unique_ptr<statelessResetter>> newStatelessResetter(
    const std::optional<StatelessResetKey>& key);

}  // namespace quic
