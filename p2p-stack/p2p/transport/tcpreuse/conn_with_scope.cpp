/*
 * Closes a connection together with its resource scope, ending the scope first so that it is
 * released even when closing the connection fails.
 */
#include "p2p-stack/p2p/transport/tcpreuse/conn_with_scope.h"

namespace p2p::tcpreuse {

base::Result<void> connWithScope::Close() {
  scope_->Done();
  return conn_->Close();
}

}  // namespace p2p::tcpreuse
