/*
 * Builds the DIAL request by copying the peer ID and addresses into the protobuf as raw bytes, so
 * the message does not depend on its arguments afterwards.
 */
#include "p2p-stack/p2p/host/autonat/message.h"

namespace p2p::autonat {

::autonat::pb::Message newDialMessage(const peer::ID& p,
                                      std::span<const multiaddr::Multiaddr> addrs) {
  ::autonat::pb::Message msg;
  msg.set_type(::autonat::pb::Message::DIAL);
  auto* info = msg.mutable_dial()->mutable_peer();
  info->set_id(base::AsString(p.Bytes()));
  for (const multiaddr::Multiaddr& addr : addrs) info->add_addrs(base::AsString(addr.Bytes()));
  return msg;
}

}  // namespace p2p::autonat
