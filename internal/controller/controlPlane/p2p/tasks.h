#pragma once

// The peer-connectivity tasks that each start of the control plane runs on its node, and the
// state they share across starts. Each runs until `ctx` ends; the plane starts each on a task
// of its own and waits for it before releasing the node.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "internal/dataPlane/forwarding/concurrent_map.h"
#include "model/controllerModel/link_status.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/peer/peer_id.h"

namespace zerla::controlPlane::p2p {

using LinkStatusMap = forwarding::ConcurrentMap<std::string, controllerModel::LinkStatus>;
using HolePunchStagesMap = forwarding::ConcurrentMap<std::string, controllerModel::HolePunchStages>;

// Set (0 to 1) by the relay keep-alive when a relay keeps failing; the WAN watcher takes it and
// restarts the plane.
inline std::atomic<uint32_t> ControlPlaneRestartRequested{0};

void ConnectToBootstrapNodes(const base::Context& ctx, std::shared_ptr<::p2p::host::Host> host);
void KadDHTDiscover(const base::Context& ctx, std::shared_ptr<::p2p::host::Host> host,
                    const std::string& controller_ip, const ::p2p::peer::ID& controller_id);
void MDNSDiscover(const base::Context& ctx, std::shared_ptr<::p2p::host::Host> host,
                  const ::p2p::peer::ID& controller_id);
void RelayKeepAlive(const base::Context& ctx, std::shared_ptr<::p2p::host::Host> host,
                    LinkStatusMap& link_status, const ::p2p::peer::ID& controller_id);
void UDPHolePunchViaRelay(const base::Context& ctx, std::shared_ptr<::p2p::host::Host> host,
                          LinkStatusMap& link_status, HolePunchStagesMap& hole_punch_stages,
                          const std::string& agent_ip, const ::p2p::peer::ID& controller_id);

}  // namespace zerla::controlPlane::p2p
