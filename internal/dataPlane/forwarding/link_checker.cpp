/*
 * Decides for each neighbour how it is reached and writes the result to its link record.
 * CheckLinkStatus hands CheckLinksOnce to the shared loop; a round copies the neighbours out of
 * PeerTable, and for each one CheckOne gathers the connections, pings, lets ClassifyLink decide
 * and merges the outcome through MergeCheck. Those last two work on plain values and need no node.
 * The ping and the end of a hole punch come in through LinkCheckerDeps.
 */
#include "internal/dataPlane/forwarding/link_checker.h"

#include <memory>
#include <utility>

#include <fmt/chrono.h>

#include "internal/dataPlane/forwarding/link_check_loop.h"
#include "internal/dataPlane/forwarding/notification.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/tool/conns.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/p2p/protocol/ping/ping.h"

namespace zerla::forwarding {

namespace {

logger::EntryBuilder CheckLog() {
  return logger::WithFields({{"module", "dataplane"}, {"function", "check_link_status"}});
}

// "ip:port" of the connection's remote address when it has an IPv4 part and a `port_code` part.
std::optional<std::string> Endpoint(const p2p::multiaddr::Multiaddr& remote, int port_code) {
  auto ip = remote.ValueForProtocol(p2p::multiaddr::kIp4);
  auto port = remote.ValueForProtocol(port_code);
  if (!ip || !port) return std::nullopt;
  return *ip + ":" + *port;
}

// Checks one neighbour; a record that went during the check is not made again.
void CheckOne(DataPlane& dp, const base::Context& ctx, const LinkCheckerDeps& deps,
              const std::string& tunnel_ip, const std::string& peer_text,
              const p2p::peer::ID& peer) {
  const auto log = CheckLog();
  std::vector<std::shared_ptr<p2p::network::Conn>> conns;
  // Without a host the list stays empty, and the link is judged offline.
  if (dp.Host) conns = dp.Host->Network()->ConnsToPeer(peer);
  log.Debug("Current connections for peer {}: {}", ShortPeer(peer_text), conns.size());
  bool answered = false;
  // A peer without connections is offline whatever a ping says, so it is not pinged and costs no
  // wait of up to 5 s.
  if (!conns.empty()) {
    auto [ping_ctx, cancel] = base::WithTimeout(ctx, kLinkPingTimeout, dp.Clock());
    const base::Duration rtt = deps.Ping ? deps.Ping(ping_ctx, peer) : base::Duration{};
    cancel();
    log.Debug("Ping result for peer {}: {}", ShortPeer(peer_text), rtt);
    // Zero stands for no answer, so a ping function must not return it for a success.
    answered = rtt != base::Duration{};
    if (answered) {
      log.Debug("Peer {} connection is stable: ping success, {} active connections",
                ShortPeer(peer_text), conns.size());
    } else {
      log.Debug("Peer {} connection is unstable: ping failed but has {} active connections",
                ShortPeer(peer_text), conns.size());
    }
  } else {
    log.Debug("No active connections to peer {}", ShortPeer(peer_text));
  }
  std::vector<ConnView> views;
  views.reserve(conns.size());
  for (const auto& conn : conns) {
    views.push_back({.Remote = conn->RemoteMultiaddr(), .Relayed = tool::IsRelayConn(*conn)});
  }
  const LinkCheck check = ClassifyLink(views, answered, tunnel_ip);
  // Sent in every round that finds the link direct, not only when it becomes direct, and even if
  // the record is gone by the update below.
  if (check.Status == kLinkDirect && deps.EndHolePunch) deps.EndHolePunch(peer_text);
  LinkStatus merged;
  const bool stored = dp.LinkStatus.Update(peer_text, [&](LinkStatus& record) {
    MergeCheck(record, check);
    merged = record;
  });
  if (!stored) return;
  log.Debug("Peer {} with address {} has status {}, protocol {}, endpoint {}", ShortPeer(peer_text),
            tunnel_ip, merged.Status, merged.Protocol, merged.EndPoint);
}

}  // namespace

LinkCheck ClassifyLink(const std::vector<ConnView>& conns, bool ping_answered,
                       std::string tunnel_ip) {
  LinkCheck check{.TunnelIP = std::move(tunnel_ip)};
  // Open connections alone are not enough: with two of them and no ping answer the link is still
  // offline, and protocol and endpoint stay empty.
  if (!ping_answered) {
    check.Status = kLinkOffline;
    return check;
  }
  check.Status = kLinkDirect;
  bool relayed = false;
  // Later connections overwrite earlier ones: TCP followed by UDP ends as "QUIC" with the UDP
  // endpoint, and a third without an IPv4 part changes neither. The relayed mark, by contrast,
  // stays once set.
  for (const ConnView& conn : conns) {
    if (auto tcp = Endpoint(conn.Remote, p2p::multiaddr::kTcp)) {
      check.Protocol = "TCP TLS1.3";
      check.EndPoint = *tcp;
    } else if (auto udp = Endpoint(conn.Remote, p2p::multiaddr::kUdp)) {
      check.Protocol = "QUIC";
      check.EndPoint = *udp;
    }
    relayed = relayed || conn.Relayed;
  }
  if (relayed) check.Status = kLinkRelay;
  return check;
}

void MergeCheck(LinkStatus& record, const LinkCheck& check) {
  record.Status = check.Status;
  record.TunnelIP = check.TunnelIP;
  if (check.Status == kLinkOffline) {
    record.Protocol = kLinkUnknown;
    record.EndPoint = kLinkUnknown;
    record.Latency = 0;
    record.Jitter = 0;
    record.TxPerSec = 0;
    record.RxPerSec = 0;
    return;
  }
  // Empty means that no connection had a usable IPv4 endpoint, as when all run over IPv6; the
  // record then keeps what an earlier check found.
  if (!check.Protocol.empty()) record.Protocol = check.Protocol;
  if (!check.EndPoint.empty()) record.EndPoint = check.EndPoint;
}

LinkCheckerDeps NodeLinkCheckerDeps(DataPlane& dp, HolePunchFeed feed) {
  std::shared_ptr<p2p::ping::PingService> service;
  if (dp.Host) service = p2p::ping::NewPingService(dp.Host, dp.Clock());
  LinkCheckerDeps deps{.Ping =
                           [service](const base::Context& ctx, const p2p::peer::ID& peer) {
                             if (!service) return base::Duration{};
                             // Only the first result is taken; when none arrives before ctx ends,
                             // the zero duration reads as no answer in CheckOne.
                             auto first = service->Ping(ctx, peer)->Pop(ctx);
                             return first ? first->RTT : base::Duration{};
                           },
                       .EndHolePunch = nullptr};
  if (feed) {
    // No mechanism: the link may have become direct by either kind of hole punching, or none.
    deps.EndHolePunch = [feed = std::move(feed)](const std::string& peer_id) {
      feed(peer_id, kEndHolePunchMsg, kEndHolePunchEvent, "");
    };
  }
  return deps;
}

void CheckLinksOnce(DataPlane& dp, const base::Context& ctx, const LinkCheckerDeps& deps) {
  // Copied out first, so that pings lasting seconds do not run inside the table's Range.
  std::vector<std::pair<std::string, std::string>> entries;
  dp.PeerTable.Range([&](const std::string& key, const std::string& peer) {
    // Keys with a slash are skipped, since an address prefix is not one neighbour's tunnel
    // address.
    if (key.find('/') == std::string::npos) entries.emplace_back(key, peer);
    return true;
  });
  for (const auto& [tunnel_ip, peer_text] : entries) {
    if (ctx.IsDone()) {
      Log("check_link_status").Debug("Context cancelled, stopping link status check early");
      return;
    }
    auto peer = p2p::peer::Decode(peer_text);
    // A peer ID that does not decode skips only its own entry, and its record stays as it was.
    if (!peer) continue;
    CheckOne(dp, ctx, deps, tunnel_ip, peer_text, *peer);
  }
  safeSend(StatusChangedChan());
}

void CheckLinkStatus(DataPlane& dp, const base::Context& ctx, const LinkCheckerDeps& deps) {
  // The loop holds references into dp and `watched` captures it, so dp must outlive this call.
  const LinkCheckLoop loop{
      .clock = dp.Clock(),
      .network = dp.Host ? dp.Host->Network() : nullptr,
      .owner = dp.Ctx,
      .wanted = dp.CheckLinkStatusChan,
      .watched = [&dp](const std::string& peer) { return dp.LinkStatus.Load(peer).has_value(); },
      .period = kLinkCheckPeriod,
      .texts = DataPlaneCheckTexts(),
  };
  RunLinkCheckLoop(loop, ctx, [&] { CheckLinksOnce(dp, ctx, deps); });
}

}  // namespace zerla::forwarding
