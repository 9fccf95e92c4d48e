#include "internal/dataPlane/forwarding/plane_log.h"

#include "p2p-stack/core/peer/peer_id.h"

namespace zerla::forwarding {

logger::EntryBuilder Log(std::string_view fn) {
  return logger::WithFields({{"module", "dataplane"}, {"fn", std::string(fn)}});
}

std::string ShortPeer(std::string_view peer_id) {
  auto id = p2p::peer::Decode(peer_id);
  return id ? id->ShortString() : std::string(peer_id);
}

}  // namespace zerla::forwarding
