/*
 * Pairs a newly generated private key with the peer ID derived from it, so both match.
 */
#include "p2p-stack/p2p/protocol/identify/testing/stub_host.h"

#include "p2p-stack/core/crypto/ed25519.h"

namespace p2p::identify::testing {

Identity NewIdentity() {
  auto key = crypto::GenerateEd25519Key(crypto::SecureRandom).value();
  return {key.priv, *peer::IDFromPrivateKey(*key.priv)};
}

}  // namespace p2p::identify::testing
