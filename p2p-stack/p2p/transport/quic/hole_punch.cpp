// The server side of a simultaneous connect: punch packets from the listening socket open this
// side's NAT mapping for the peer, whose own dial then arrives through the listener.

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/select.h"
#include "base/timer.h"
#include "p2p-stack/p2p/transport/quic/transport.h"
#include "p2p-stack/p2p/transport/quicreuse/quic_multiaddr.h"

namespace p2p::quic {
namespace {

// Bounds the whole punch: about 48 packets to a peer that never dials in.
constexpr base::Duration kHolePunchTimeout = base::seconds(5);
constexpr size_t kPunchPayloadSize = 64;
constexpr int64_t kMaxJitterMs = 200;

// 10 ms plus a random part that grows with the attempt: up to 10, 40, 90, 160, then 200 ms.
base::Duration PunchInterval(int64_t attempt) {
  const int64_t cap = std::min(10 * (attempt + 1) * (attempt + 1), kMaxJitterMs);
  return base::milliseconds(10 + base::PseudoRandomSource().Int63n(cap));
}

base::Error NoActiveDial() { return base::Error("hole punching attempted; no active dial"); }

}  // namespace

base::Result<std::shared_ptr<network::CapableConn>> transport::holePunch(
    const base::Context& ctx, const multiaddr::Multiaddr& raddr, const peer::ID& p) {
  auto udp = quicreuse::FromQuicMultiaddr(raddr);
  if (!udp) return std::unexpected(std::move(udp).error());
  const base::Endpoint& addr = udp->first;
  auto socket = connManager_->TransportWithAssociationForDial(
      this, addr.Family() == AF_INET6 ? "udp6" : "udp4", addr);
  if (!socket) return std::unexpected(std::move(socket).error());
  base::ScopeExit release([&] { (*socket)->DecreaseCount(); });
  auto [punch_ctx, cancel] = base::WithTimeout(ctx, kHolePunchTimeout, *clock_);
  base::ScopeExit stop([&] { cancel(); });

  const holePunchKey key{.addr = addr.String(), .peer = p};
  auto punch = std::make_shared<activeHolePunch>();
  {
    std::lock_guard lock(holePunchingMx_);
    if (!holePunching_.emplace(key, punch).second) {
      return std::unexpected(base::Error(fmt::format("already punching hole for {}", key.addr)));
    }
  }
  auto c = punchUntilDialled(punch_ctx, **socket, addr, *punch);
  std::lock_guard lock(holePunchingMx_);
  holePunching_.erase(key);
  if (c) return c;
  // The listener may have handed one over just as the punch gave up.
  if (auto late = punch->connCh.TryPop()) return *late;
  return c;
}

base::Result<std::shared_ptr<network::CapableConn>> transport::punchUntilDialled(
    const base::Context& ctx, quicreuse::refcountedTransport& socket, const base::Endpoint& addr,
    activeHolePunch& punch) {
  base::Timer timer(*clock_);
  for (int64_t attempt = 0;; ++attempt) {
    uint8_t payload[kPunchPayloadSize];
    rnd_.Fill(payload);
    if (auto sent = socket.Transport().WriteTo(payload, addr); !sent) {
      return std::unexpected(std::move(sent).error());
    }
    timer.Reset(clock_->Now() + PunchInterval(attempt));
    std::optional<base::Result<std::shared_ptr<network::CapableConn>>> done;
    base::Select()
        .OnReceive(punch.connCh,
                   [&](std::shared_ptr<network::CapableConn> c) { done = std::move(c); })
        .OnDone(ctx, [&] { done = std::unexpected(NoActiveDial()); })
        .OnTimer(timer, [](base::Time) {})
        .Wait();
    if (done) return std::move(*done);
  }
}

}  // namespace p2p::quic
