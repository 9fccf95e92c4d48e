/*
 * Keeps a small table of probed addresses, filled by HandlePacket and emptied by OnLost or
 * SwitchToPath. Packets find their entry by address, while responses and lost frames find theirs
 * by the 8 challenge bytes. Each entry stands for one lent connection ID, so whatever removes an
 * entry also retires its ID, except for the path switched to.
 */
#include "quic/path_manager.h"

#include <utility>

#include "base/random.h"
#include "quic/internal/protocol/panic.h"

namespace quic {
pathManager::pathManager(GetConnID get_conn_id, RetireConnID retire_conn_id, utils::Logger logger)
    : getConnID_(std::move(get_conn_id)),
      retireConnID_(std::move(retire_conn_id)),
      logger_(std::move(logger)) {}

pathManager::HandlePacketResult pathManager::HandlePacket(const receivedPacket& p,
                                                          bool is_non_probing) {
  for (auto& [id, known] : paths_) {
    if (known.addr != p.remote_addr) continue;
    // Never reset, so a non-probing packet that came before validation still counts after it.
    if (is_non_probing) known.rcvdNonProbing = true;
    logger_.Debugf("received packet for path {} that was already probed, validated: {}",
                   p.remote_addr.String(), known.validated);
    return {.shouldSwitch = known.validated && known.rcvdNonProbing};
  }
  // Checked before an ID is requested, so a refused address holds none.
  if (paths_.size() >= kMaxPaths) {
    logger_.Debugf("received packet for previously unseen path {}, but already have {} paths",
                   p.remote_addr.String(), paths_.size());
    return {};
  }
  std::optional<protocol::ConnectionID> conn_id = getConnID_(nextPathID_);
  if (!conn_id) {
    logger_.Debugf("skipping validation of new path {} since no connection ID is available",
                   p.remote_addr.String());
    return {};
  }
  path probed{.addr = p.remote_addr, .rcvdNonProbing = is_non_probing};
  base::SecureRandom(probed.pathChallenge);
  auto challenge = std::make_unique<wire::PathChallengeFrame>();
  challenge->Data = probed.pathChallenge;
  // The number advances only once an ID was lent under it; a refused attempt leaves it for the
  // next.
  paths_[nextPathID_] = probed;
  ++nextPathID_;
  logger_.Debugf("enqueueing PATH_CHALLENGE for new path {}", p.remote_addr.String());
  return {.connID = *conn_id,
          .frame = ackhandler::Frame{.frame = std::move(challenge), .handler = this}};
}

void pathManager::HandlePathResponseFrame(const wire::PathResponseFrame& f) {
  for (auto& [id, known] : paths_) {
    // The response's source address plays no part: the data alone names the path.
    if (known.pathChallenge != f.Data) continue;
    known.validated = true;
    logger_.Debugf("path {} validated", known.addr.String());
    return;
  }
}

void pathManager::SwitchToPath(const base::Endpoint& addr) {
  for (const auto& [id, known] : paths_) {
    if (known.addr == addr) {
      logger_.Debugf("switching to path {} ({})", id, addr.String());
      continue;
    }
    retireConnID_(id);
  }
  paths_.clear();
}

void pathManager::OnLost(std::unique_ptr<wire::Frame> f) {
  const auto* challenge = dynamic_cast<const wire::PathChallengeFrame*>(f.get());
  if (challenge == nullptr)
    protocol::Panic("pathManager: lost a frame that is not a PATH_CHALLENGE");
  for (auto it = paths_.begin(); it != paths_.end(); ++it) {
    if (it->second.pathChallenge != challenge->Data) continue;
    // Copied first, because erasing invalidates the iterator.
    const pathID id = it->first;
    paths_.erase(it);
    retireConnID_(id);
    return;
  }
}

}  // namespace quic
