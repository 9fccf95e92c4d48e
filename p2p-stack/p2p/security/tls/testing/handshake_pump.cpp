/*
 * Drives a client and a server TLS state machine against each other in memory, handing what one
 * side emits straight to the other with no socket or second thread.
 */
#include "p2p-stack/p2p/security/tls/testing/handshake_pump.h"

#include <utility>

#include "base/context.h"

namespace p2p::tls::testing {

using ::quic::handshake::quicTLSConn;
using ::quic::handshake::TLSEventKind;

base::Result<void> Pump(quicTLSConn& client, quicTLSConn& server) {
  if (auto ok = client.Start(base::Background()); !ok) return ok;
  if (auto ok = server.Start(base::Background()); !ok) return ok;
  // A full round in which neither side wrote anything ends the loop, because no new input is left
  // that could make either side emit more.
  for (bool moved = true; moved;) {
    moved = false;
    for (auto [from, to] : {std::pair{&client, &server}, std::pair{&server, &client}}) {
      for (auto ev = from->NextEvent(); ev.Kind != TLSEventKind::kNoEvent; ev = from->NextEvent()) {
        if (ev.Kind != TLSEventKind::kWriteData) continue;
        moved = true;
        if (auto ok = to->HandleData(ev.Level, ev.Data); !ok) return ok;
      }
    }
  }
  return {};
}

}  // namespace p2p::tls::testing
