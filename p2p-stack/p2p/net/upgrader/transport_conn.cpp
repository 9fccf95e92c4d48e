/*
 * Closes an upgraded connection and reports what was negotiated for it. Both ways of closing go to
 * the multiplexed session first and then through EndScope, so the connection scope ends even when
 * the session's own close returns an error.
 */
#include "p2p-stack/p2p/net/upgrader/transport_conn.h"

#include <fmt/format.h>

namespace p2p::upgrader {

void transportConn::EndScope() {
  // Close and CloseWithError may both be called, also from several threads; the flag lets just one
  // call reach Done. A null scope is skipped.
  std::call_once(scope_done_, [&] {
    if (p_.scope) p_.scope->Done();
  });
}

base::Result<void> transportConn::Close() {
  auto r = p_.muxed->Close();
  EndScope();
  return r;
}

base::Result<void> transportConn::CloseWithError(network::ConnErrorCode code) {
  auto r = p_.muxed->CloseWithError(code);
  EndScope();
  return r;
}

network::ConnectionState transportConn::ConnState() const {
  return {.StreamMultiplexer = p_.muxer,
          .Security = p_.security,
          // Every transport that upgrades is a stream over TCP, but for the relay's circuits.
          .Transport = p_.transport != nullptr && p_.transport->Proxy() ? "p2p-circuit" : "tcp",
          .UsedEarlyMuxerNegotiation = p_.usedEarlyMuxerNegotiation};
}

std::string transportConn::String() const {
  return fmt::format("<stream.Conn {} ({}) <-> {} ({})>", p_.local.String(), LocalPeer().String(),
                     p_.remote.String(), RemotePeer().String());
}

}  // namespace p2p::upgrader
