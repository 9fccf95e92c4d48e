/*
 * Builds test managers whose keys differ from call to call; a failed construction gives a null
 * pointer and its error is dropped.
 */
#include "p2p-stack/p2p/transport/quicreuse/testing/conn_manager.h"

#include "base/random.h"

namespace p2p::quicreuse::testing {

std::shared_ptr<ConnManager> NewTestConnManager(std::vector<Option> options) {
  ::quic::StatelessResetKey srk;
  ::quic::handshake::TokenProtectorKey token_key;
  base::SecureRandom(srk);
  base::SecureRandom(token_key);
  auto m = NewConnManager(srk, token_key, std::move(options));
  return m ? *m : nullptr;
}

}  // namespace p2p::quicreuse::testing
