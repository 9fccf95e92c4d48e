#include "quic/path_manager.h"

#include <netinet/in.h>

#include <cstring>
#include <utility>

#include "base/random.h"
#include "quic/internal/protocol/panic.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

// The address as 16 bytes of IPv6 (IPv4 mapped) and the port; false for non-IP families.
bool Normalise(const sockaddr_storage& addr, in6_addr& ip, in_port_t& port) {
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    std::memset(&ip, 0, sizeof(ip));
    ip.s6_addr[10] = 0xff;
    ip.s6_addr[11] = 0xff;
    std::memcpy(&ip.s6_addr[12], &in.sin_addr, 4);
    port = in.sin_port;
    return true;
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ip = in6.sin6_addr;
    port = in6.sin6_port;
    return true;
  }
  return false;
}

}  // namespace

bool addrsEqual(const sockaddr_storage& a, const sockaddr_storage& b) {
  in6_addr ip_a{}, ip_b{};
  in_port_t port_a = 0, port_b = 0;
  if (!Normalise(a, ip_a, port_a) || !Normalise(b, ip_b, port_b)) return false;
  return port_a == port_b && std::memcmp(&ip_a, &ip_b, sizeof(ip_a)) == 0;
}

pathManager::pathManager(GetConnID get_conn_id, RetireConnID retire_conn_id, utils::Logger logger)
    : getConnID_(std::move(get_conn_id)),
      retireConnID_(std::move(retire_conn_id)),
      logger_(std::move(logger)) {}

pathManager::HandlePacketResult pathManager::HandlePacket(const receivedPacket& p,
                                                          bool is_non_probing) {
  for (auto& [id, known] : paths_) {
    if (!addrsEqual(known.addr, p.remote_addr)) continue;
    if (is_non_probing) known.rcvdNonProbing = true;
    logger_.Debugf("received packet for path {} that was already probed, validated: {}",
                   AddrString(p.remote_addr), known.validated);
    return {.shouldSwitch = known.validated && known.rcvdNonProbing};
  }
  if (paths_.size() >= kMaxPaths) {
    logger_.Debugf("received packet for previously unseen path {}, but already have {} paths",
                   AddrString(p.remote_addr), paths_.size());
    return {};
  }
  std::optional<protocol::ConnectionID> conn_id = getConnID_(nextPathID_);
  if (!conn_id) {
    logger_.Debugf("skipping validation of new path {} since no connection ID is available",
                   AddrString(p.remote_addr));
    return {};
  }
  path probed{.addr = p.remote_addr, .rcvdNonProbing = is_non_probing};
  base::SecureRandom(probed.pathChallenge);
  auto challenge = std::make_unique<wire::PathChallengeFrame>();
  challenge->Data = probed.pathChallenge;
  paths_[nextPathID_] = probed;
  ++nextPathID_;
  logger_.Debugf("enqueueing PATH_CHALLENGE for new path {}", AddrString(p.remote_addr));
  return {.connID = *conn_id,
          .frame = ackhandler::Frame{.frame = std::move(challenge), .handler = this}};
}

void pathManager::HandlePathResponseFrame(const wire::PathResponseFrame& f) {
  for (auto& [id, known] : paths_) {
    if (known.pathChallenge != f.Data) continue;
    known.validated = true;
    logger_.Debugf("path {} validated", AddrString(known.addr));
    return;
  }
}

void pathManager::SwitchToPath(const sockaddr_storage& addr) {
  for (const auto& [id, known] : paths_) {
    if (addrsEqual(known.addr, addr)) {
      logger_.Debugf("switching to path {} ({})", id, AddrString(addr));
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
    const pathID id = it->first;
    paths_.erase(it);
    retireConnID_(id);
    return;
  }
}

}  // namespace quic
