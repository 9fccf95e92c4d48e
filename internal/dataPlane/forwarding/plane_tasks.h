#pragma once

// The seams between the data plane and the work that other parts of the agent bring: the tasks
// that Run starts and the start-up steps that DataPlaneInit takes on their behalf. An empty
// function is not run: until its part exists a task does not start, and tests leave out what
// they do not exercise.

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "internal/dataPlane/cfg/records.h"

namespace zerla::forwarding {

class DataPlane;

// A task of the plane, given the plane and its own context (a child of the plane's).
using PlaneTask = std::function<void(DataPlane&, const base::Context&)>;

struct PlaneTasks {
  PlaneTask SetRoute;                // the tunnel route loop
  PlaneTask RunAgentToAgent;         // the agent-to-agent module
  PlaneTask HolePunchEventHub;       // the hole-punch event hub
  PlaneTask MDNSDiscovery;           // unless disable_mdns_discover
  PlaneTask DHTDiscovery;            // bootstrap and DHT, unless disable_dht
  PlaneTask ConnectToRelayNodes;     // the relay keep-alive, always
  PlaneTask UDPHolePunch;            // unless disable_udp_hole_punch
  PlaneTask LinkMonitoring;          // accumulator, per-second rates, link checker
  PlaneTask HighThroughputSchedule;  // the scheduler of "high_throughput"
  PlaneTask LowLatencySchedule;      // the scheduler of "low_latency"
};

struct InitSteps {
  // Joins one stored neighbour whose status is true; when empty, the plane's own join does.
  std::function<base::Result<void>(DataPlane&, const cfg::PeerCfg&)> NewJoinedPeer;
  // Builds the plane's node and files it in Host; `port` is the data-plane UDP port.
  std::function<base::Result<void>(DataPlane&, int port)> CreateNode;
  // Turns the exit-node masquerade on for the tunnel address.
  std::function<void(DataPlane&)> ExitNode;
  // Captive portal, port forwarding and MAC access list; failures are theirs to log.
  std::function<void(DataPlane&)> LanPolicy;
};

}  // namespace zerla::forwarding
