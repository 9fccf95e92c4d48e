#pragma once

// The receivers of the tunnel: inbound "/dataplane/v1" streams, whose frames go to the TUN
// device. Each handler runs as the one task of its stream.

#include <memory>

#include "p2p-stack/core/network/network.h"

namespace zerla::forwarding {

class DataPlane;

// Serves one inbound stream until it ends: a stream from a peer that is not a joined neighbour
// is reset unread; frames longer than the plane's TunMTU are skipped whole and counted.
void streamHandler(DataPlane& plane, std::shared_ptr<p2p::network::Stream> stream);

}  // namespace zerla::forwarding
