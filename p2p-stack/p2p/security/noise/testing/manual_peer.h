#pragma once

// A Noise peer driven by hand over a raw connection, for tests that need a remote side which
// sends what a well-behaved transport never would: payloads signed over the wrong key,
// undecodable payloads, damaged frames.

#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/result.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/p2p/security/noise/handshake_state.h"

namespace p2p::noise::testing {

// One length-prefixed frame.
[[nodiscard]] base::Result<void> WriteFrame(network::RawConn& conn, base::ByteSpan message);
[[nodiscard]] base::Result<base::Bytes> ReadFrame(network::RawConn& conn);

// A correct handshake payload: `identity`'s key and its signature over `signed_static`.
[[nodiscard]] base::Bytes SignedPayload(const crypto::PrivKey& identity,
                                        const DHPublicKey& signed_static);

class ManualPeer {
 public:
  ManualPeer(bool initiator, std::shared_ptr<network::RawConn> conn);

  // Sends the next handshake message with `payload`.
  [[nodiscard]] base::Result<void> Send(base::ByteSpan payload);
  // Reads the next handshake message and returns its payload.
  [[nodiscard]] base::Result<base::Bytes> Receive();
  [[nodiscard]] HandshakeState& State() { return hs_; }

 private:
  std::shared_ptr<network::RawConn> conn_;
  HandshakeState hs_;
};

}  // namespace p2p::noise::testing
