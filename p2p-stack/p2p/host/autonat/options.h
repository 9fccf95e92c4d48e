#pragma once

// The settings of one detector, made by New from the defaults and the options, then shared
// read-only by the detector, its dial-back client and its service.

#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/p2p/host/autonat/dial_policy.h"
#include "p2p-stack/p2p/host/autonat/metrics.h"

namespace p2p::autonat {

// The addresses to have tested; called from the probe tasks.
using AddrFunc = std::function<std::vector<multiaddr::Multiaddr>()>;

struct config {
  host::Host* host = nullptr;
  AddrFunc addressFunc;
  autonat::dialPolicy dialPolicy;
  // The network the service dials back through; none: no service.
  std::shared_ptr<network::Network> dialer;
  bool forceReachability = false;
  network::Reachability reachability = network::Reachability::ReachabilityUnknown;
  std::shared_ptr<MetricsTracer> metricsTracer;

  base::Duration bootDelay = base::seconds(15);
  base::Duration retryInterval = base::seconds(90);
  base::Duration refreshInterval = base::minutes(15);
  base::Duration requestTimeout = base::seconds(30);
  base::Duration dialTimeout = base::seconds(15);
  int maxPeerAddresses = 16;
  int throttleGlobalMax = 30;
  int throttlePeerMax = 3;
  base::Duration throttleResetPeriod = base::minutes(1);
  base::Duration throttleResetJitter = base::seconds(15);

  // Time for every wait and deadline; randomness for the peer shuffle and the reset jitter. Both
  // outlive the detector; tests put a manual clock and a seeded source here.
  base::Clock* clock = &base::RealClock();
  base::Random* random = &base::SecureRandomSource();
};

using Option = std::function<base::Result<void>(config&)>;

// "invalid address function supplied" when `addrFunc` is empty.
[[nodiscard]] Option UsingAddresses(AddrFunc addrFunc);
[[nodiscard]] Option WithMetricsTracer(std::shared_ptr<MetricsTracer> t);
// At most `count` requests served per `interval` from all peers; the reset jitter is a quarter
// of the interval.
[[nodiscard]] Option WithThrottling(int count, base::Duration interval);
[[nodiscard]] Option WithPeerThrottling(int count);
// Runs the dial-back service through `dialer`, which must be a network of its own: dialling back
// through the host's would reuse the very connection the requester opened.
[[nodiscard]] Option EnableService(std::shared_ptr<network::Network> dialer);
[[nodiscard]] Option WithReachability(network::Reachability reachability);

}  // namespace p2p::autonat
