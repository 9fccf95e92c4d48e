/*
 * Turns mDNS announcements into direct connections. MDNSDiscover starts the service and then waits
 * for its context to end, while the service hands announced peers to HandlePeerFound, which
 * matches them against the neighbour table and dials them or tidies their connections. Both share
 * one context, so ending it stops the loop and the remaining passes of a notice.
 */
#include "internal/dataPlane/p2p/mdns_discover.h"

#include <vector>

#include "base/select.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/p2p/direct_connect.h"

namespace zerla::p2p {

discoveryNotifee::discoveryNotifee(
    std::shared_ptr<::p2p::host::Host> h, base::Context ctx,
    const forwarding::ConcurrentMap<std::string, std::string>& peer_table, base::Clock& clock)
    : h_(std::move(h)), ctx_(std::move(ctx)), PeerTable(peer_table), clock_(clock) {}

void discoveryNotifee::HandlePeerFound(::p2p::peer::AddrInfo info) {
  const std::string id = info.ID.String();
  size_t entries = 0;
  // The table is keyed by address or subnet, so the peer is looked for among the values. Counting
  // first keeps the blocking dials out of the Range callback.
  PeerTable.Range([&](const std::string&, const std::string& value) {
    if (value == id) ++entries;
    return true;
  });
  // With three entries and no link yet, the first pass dials and the other two find that
  // connection and dial nothing.
  for (size_t i = 0; i < entries && !ctx_.IsDone(); ++i) {
    if (ReachedDirectly(*h_, info.ID)) {
      forwarding::Log(kMDNSDialFn)
          .Debug("UDP hole punch successful for peer {}, stopping attempts",
                 forwarding::ShortPeer(info.ID));
      // The neighbour may have found this node at the same moment and dialled it too.
      KeepOneDirectConn(*h_, info.ID);
      continue;
    }
    if (!DirectConnect(ctx_, *h_, info.ID, info.Addrs, lastDialOK, DirectConnectVariant::kMDNS,
                       clock_)) {
      break;
    }
    KeepOneDirectConn(*h_, info.ID);
  }
}

void MDNSDiscover(const base::Context& ctx, std::shared_ptr<::p2p::host::Host> h,
                  const forwarding::ConcurrentMap<std::string, std::string>& peer_table,
                  base::Clock& clock) {
  const auto log = forwarding::Log(kMDNSDialFn);
  auto notifee = std::make_shared<discoveryNotifee>(h, ctx, peer_table, clock);
  auto service = ::p2p::mdns::NewMdnsService(h, kMDNSServiceType, notifee);
  if (!service->Start()) {
    log.Debug("Exiting mdns_discover");
    return;
  }
  log.Debug("mDNS discover routine started");
  // Done is the sole case, so this blocks until ctx ends and the service keeps running meanwhile.
  base::Select().OnDone(ctx, [] {}).Wait();
  log.Debug("mDNS discover routine stopped");
  (void)service->Close();
  log.Debug("Exiting mdns_discover");
}

}  // namespace zerla::p2p
