/*
 * Reduces several connections to one peer to the one opened last, and recognises relayed
 * connections by their address. CloseInvalidConns walks the list once to log each connection and
 * find the newest, and again to close the others, so nothing is closed before the choice is made.
 */
#include "internal/dataPlane/tool/conns.h"

#include "internal/logger/log_entery.h"
#include "internal/logger/logger.h"

namespace zerla::tool {
namespace {

logger::EntryBuilder Log(std::string_view module) {
  return logger::WithFields({{"module", std::string(module)}, {"function", "close_invalid_conns"}});
}

std::string Opened(const p2p::network::Conn& conn) {
  return logger::FormatRFC3339Nano(conn.Stat().Stats.Opened);
}

}  // namespace

bool IsRelayConn(const p2p::network::Conn& conn) {
  return conn.RemoteMultiaddr().String().find("/p2p-circuit") != std::string::npos;
}

void CloseInvalidConns(const std::vector<std::shared_ptr<p2p::network::Conn>>& conns,
                       std::string_view module) {
  const logger::EntryBuilder log = Log(module);
  size_t newest = 0;
  for (size_t i = 0; i < conns.size(); ++i) {
    // Entries are dereferenced unchecked, so the list must not hold null pointers.
    const p2p::network::Conn& conn = *conns[i];
    const p2p::network::ConnStats stat = conn.Stat();
    log.Debug("Connection via {}, isclose: {}, opened: {}", conn.RemoteMultiaddr().String(),
              conn.IsClosed(), Opened(conn));
    log.Debug("Connection stats: direction={}, numStreams={}, limited={}",
              p2p::network::String(stat.Stats.Direction), stat.NumStreams, stat.Stats.Limited);
    // The strict comparison keeps the earlier of equals. For times 10:00, 10:05 and 10:03, newest
    // moves from 0 to 1 and stays there.
    if (stat.Stats.Opened > conns[newest]->Stat().Stats.Opened) newest = i;
  }
  // Comes after the loop so that a lone connection is still logged, and before the last line,
  // which would index into an empty list.
  if (conns.size() <= 1) return;
  for (size_t i = 0; i < conns.size(); ++i) {
    if (i == newest) continue;
    log.Debug("Closing old connection: {} (opened: {})", conns[i]->RemoteMultiaddr().String(),
              Opened(*conns[i]));
    // A failed close is only logged, and the remaining connections still get their turn.
    if (auto closed = conns[i]->Close(); !closed) {
      log.Debug("Failed to close old connection: {}", closed.error());
    }
  }
  log.Debug("Keeping newest connection: {} (opened: {})", conns[newest]->RemoteMultiaddr().String(),
            Opened(*conns[newest]));
}

}  // namespace zerla::tool
