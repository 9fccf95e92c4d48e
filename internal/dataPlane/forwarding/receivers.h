#pragma once

// The receivers of the tunnel: inbound "/dataplane/v1" streams and a neighbour's datagrams,
// whose packets go to the TUN device. Each stream handler runs as the one task of its stream; a
// datagram receiver runs one reader task per datagram connection of its neighbour.

#include <memory>
#include <string>

#include "base/context.h"
#include "p2p-stack/core/network/network.h"

namespace zerla::forwarding {

class DataPlane;

// Serves one inbound stream until it ends: a stream from a peer that is not a joined neighbour
// is reset unread; frames longer than the plane's TunMTU are skipped whole and counted.
void streamHandler(DataPlane& plane, std::shared_ptr<p2p::network::Stream> stream);

// The neighbour's datagram receiver, until `ctx` ends: every second it starts a reader for each
// datagram connection of the neighbour that is not relayed and not read already.
void DatagramHandler(DataPlane& plane, const std::string& peer_id, const base::Context& ctx);

// Receives datagrams from `conn` until a receive fails or `ctx` ends; a failure other than the
// end of `ctx` removes the neighbour's filed datagram connection.
void ReadDatagrams(DataPlane& plane, const std::string& peer_id, p2p::network::DatagramConn& conn,
                   const base::Context& ctx);

}  // namespace zerla::forwarding
