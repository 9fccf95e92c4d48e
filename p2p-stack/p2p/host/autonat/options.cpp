/*
 * Builds the closures that fill in a detector's config. Each factory captures its arguments and
 * changes nothing until the returned closure is run on a config. A closure that rejects its
 * argument returns an error and leaves that config as it was.
 */
#include "p2p-stack/p2p/host/autonat/options.h"

namespace p2p::autonat {

Option UsingAddresses(AddrFunc addrFunc) {
  return [addrFunc = std::move(addrFunc)](config& c) -> base::Result<void> {
    if (!addrFunc) return std::unexpected(base::Error("invalid address function supplied"));
    c.addressFunc = addrFunc;
    return {};
  };
}

Option WithMetricsTracer(std::shared_ptr<MetricsTracer> t) {
  return [t = std::move(t)](config& c) -> base::Result<void> {
    c.metricsTracer = t;
    return {};
  };
}

Option WithThrottling(int count, base::Duration interval) {
  return [count, interval](config& c) -> base::Result<void> {
    c.throttleGlobalMax = count;
    c.throttleResetPeriod = interval;
    // An interval of 60 s gives a jitter of 15 s.
    c.throttleResetJitter = interval / 4;
    return {};
  };
}

Option WithPeerThrottling(int count) {
  return [count](config& c) -> base::Result<void> {
    c.throttlePeerMax = count;
    return {};
  };
}

Option EnableService(std::shared_ptr<network::Network> dialer) {
  return [dialer = std::move(dialer)](config& c) -> base::Result<void> {
    // Two tests, since a different network object may still share the host's peerstore, whose
    // entries for a peer the service clears around each dial. An empty dialer passes; with one
    // given, c.host must already be set.
    if (dialer && (dialer == c.host->Network() || dialer->Peerstore() == c.host->Peerstore())) {
      return std::unexpected(base::Error("dialer should not be that of the host"));
    }
    c.dialer = dialer;
    return {};
  };
}

Option WithReachability(network::Reachability reachability) {
  return [reachability](config& c) -> base::Result<void> {
    // A flag apart from the value, so that even ReachabilityUnknown can be forced.
    c.forceReachability = true;
    c.reachability = reachability;
    return {};
  };
}

}  // namespace p2p::autonat
