/*
 * Shares one listening socket among the listeners of several connection kinds. DemultiplexedListen
 * cuts the address down to its TCP part and looks it up in a table that the sockets share; on a
 * miss it binds a socket, enters it, registers the kind and starts it, closing it again if a step
 * fails. The table lock is held throughout, so two callers can't both bind the same address. Dials
 * and new sockets take the same choice between port reuse and plain TCP.
 */
#include "p2p-stack/p2p/transport/tcpreuse/conn_mgr.h"

#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "p2p-stack/core/network/net_addr.h"
#include "p2p-stack/core/network/tcp_conn.h"
#include "p2p-stack/multiaddr/protocol.h"

namespace p2p::tcpreuse {

base::Result<multiaddr::Multiaddr> getTCPAddr(const multiaddr::Multiaddr& addr) {
  std::vector<multiaddr::Component> part;
  for (const multiaddr::Component& c : addr.Components()) {
    part.push_back(c);
    if (c.Code() == multiaddr::kTcp) return multiaddr::Multiaddr(std::move(part));
  }
  return std::unexpected(
      base::Error(fmt::format("invalid listen addr {}, need tcp address", addr.String())));
}

ConnMgr::ConnMgr(bool enable_reuseport, std::shared_ptr<network::ConnectionGater> gater,
                 std::shared_ptr<network::ResourceManager> rcmgr, base::Clock& clock)
    : enableReuseport_(enable_reuseport),
      connGater_(std::move(gater)),
      rcmgr_(rcmgr ? std::move(rcmgr) : std::make_shared<network::NullResourceManager>()),
      clock_(clock) {}

ConnMgr::~ConnMgr() {
  // A socket stands in the table under up to two keys; the set makes sure it's closed once.
  // Closing waits until the lock is released, because Close takes it too.
  std::set<std::shared_ptr<multiplexedListener>> open;
  {
    std::lock_guard lock(table_->mx);
    for (const auto& [key, socket] : table_->listeners) open.insert(socket);
  }
  for (const auto& socket : open) (void)socket->Close();
}

std::shared_ptr<ConnMgr> NewConnMgr(bool enable_reuseport,
                                    std::shared_ptr<network::ConnectionGater> gater,
                                    std::shared_ptr<network::ResourceManager> rcmgr,
                                    base::Clock& clock) {
  return std::make_shared<ConnMgr>(enable_reuseport, std::move(gater), std::move(rcmgr), clock);
}

bool ConnMgr::useReuseport() const { return enableReuseport_ && reuseport::ReuseportIsAvailable(); }

base::Result<std::shared_ptr<network::RawConn>> ConnMgr::DialContext(
    const base::Context& ctx, const multiaddr::Multiaddr& raddr) {
  // The same `reuse_` serves maListen, which is how a dial can leave from the port of a socket
  // opened there.
  if (useReuseport()) return reuse_.DialContext(ctx, raddr);
  return reuseport::PlainDial(ctx, raddr);
}

base::Result<std::shared_ptr<network::RawListener>> ConnMgr::maListen(
    const multiaddr::Multiaddr& laddr) {
  if (useReuseport()) return reuse_.Listen(laddr);
  return reuseport::PlainListen(laddr);
}

base::Result<std::shared_ptr<demultiplexedListener>> ConnMgr::DemultiplexedListen(
    const multiaddr::Multiaddr& laddr, DemultiplexedConnType kind) {
  auto tcp_part = getTCPAddr(laddr);
  if (!tcp_part) return std::unexpected(tcp_part.error());
  const std::string requested = tcp_part->String();
  // Declared before the lock: its Close takes the table lock, so it must go after the lock does.
  std::shared_ptr<demultiplexedListener> unstarted;
  std::lock_guard lock(table_->mx);
  if (auto it = table_->listeners.find(requested); it != table_->listeners.end()) {
    return it->second->DemultiplexedListen(kind);
  }
  auto raw = maListen(*tcp_part);
  if (!raw) return std::unexpected(raw.error());
  // With port 0 requested, this is the address with the port really assigned; with a fixed port it
  // may equal the requested text, and the two table entries below become one.
  auto bound = network::FromNetAddr((*raw)->Addr());
  if (!bound) {
    (void)(*raw)->Close();
    return std::unexpected(bound.error());
  }
  auto socket = std::make_shared<multiplexedListener>(
      std::move(*raw), table_, std::vector<std::string>{requested, bound->String()}, connGater_,
      rcmgr_, clock_);
  table_->listeners[requested] = socket;
  table_->listeners[bound->String()] = socket;
  auto registered = socket->DemultiplexedListen(kind);
  if (!registered) {
    // The table lock is held here: the socket is closed without taking it again.
    return std::unexpected(WithClose(registered.error(), socket->closeUnstarted()));
  }
  // Accepting starts after the kind is registered, so the first connection already finds its
  // listener.
  if (auto started = socket->Start(); !started) {
    unstarted = std::move(*registered);
    return std::unexpected(WithClose(started.error(), socket->closeUnstarted()));
  }
  return registered;
}

}  // namespace p2p::tcpreuse
