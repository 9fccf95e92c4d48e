#pragma once

// The keys that listener handshakes proved, held by the client's address until the accept loop
// takes them: the connection's TLS state carries no certificates, so the key proven by the
// handshake's own certificate check is handed over this way. Thread-safe.

#include <sys/socket.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/sync.h"
#include "p2p-stack/core/crypto/key.h"

namespace p2p::quic {

class verifiedKeys {
 public:
  // Handshakes whose key is never taken (they failed after the check) cannot pile up beyond this.
  static constexpr size_t kMaxPending = 1024;

  // Replaces a key still held for `remote`.
  void Put(const sockaddr_storage& remote, crypto::PubKeyPtr key);
  // The key proven for the latest handshake from `remote`, once.
  [[nodiscard]] std::optional<crypto::PubKeyPtr> Take(const sockaddr_storage& remote);

 private:
  base::Mutex mu_;
  std::deque<std::pair<std::string, crypto::PubKeyPtr>> pending_;
};

}  // namespace p2p::quic
