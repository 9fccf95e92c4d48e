#pragma once
// The resource limits the default resource manager gives the stack's own services: identify,
// ping, AutoNAT, hole punching and the relay, each as a service and as its protocols.

#include "p2p-stack/p2p/host/resource-manager/limit_config.h"

// The root package of the stack: node options, the fill-in defaults and these limits. They sit
// beside the record they fill, in the stack's own namespace, because `Security` names both an
// option and the record's secure-channel entry.
namespace p2p {

// Stores the service, service-peer, protocol and protocol-peer entries into `cfg`, creating a
// table that is absent and replacing an entry of the same key: applying it twice changes
// nothing.
void SetDefaultServiceLimits(resource_manager::ScalingLimitConfig& cfg);

}  // namespace p2p
