/*
 * Log starts an entry carrying the module and operation name; both ShortPeer forms shorten through
 * one helper, the ID form via its text.
 */
#include "internal/dataPlane/forwarding/plane_log.h"

#include "internal/util/short_string.h"

namespace zerla::forwarding {

logger::EntryBuilder Log(std::string_view fn) {
  return logger::WithFields({{"module", "dataplane"}, {"fn", std::string(fn)}});
}

std::string ShortPeer(std::string_view peer_id) { return util::ShortString(peer_id); }

std::string ShortPeer(const p2p::peer::ID& peer_id) { return util::ShortString(peer_id.String()); }

}  // namespace zerla::forwarding
