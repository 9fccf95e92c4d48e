#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/endpoint.h"
#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/wire/path_frames.h"
#include "quic/received_packet.h"

namespace quic {

using pathID = int64_t;

// A client address being probed.
struct path {
  base::Endpoint addr{};
  std::array<uint8_t, 8> pathChallenge{};
  bool validated = false;
  bool rcvdNonProbing = false;
};

// The server's validation of a client's new address: a PATH_CHALLENGE to every new address (at
// most 3 at a time), and a switch only to an address that answered and sent a non-probing
// packet, so that a spoofed source address cannot divert the connection. It is also the loss
// handler of its PATH_CHALLENGE frames. Run task only; the callbacks run synchronously.
class pathManager final : public ackhandler::FrameHandler {
 public:
  // Lends one of the peer's spare connection IDs to a path; nullopt when none is spare.
  using GetConnID = std::function<std::optional<protocol::ConnectionID>(pathID)>;
  // Gives a path's connection ID up.
  using RetireConnID = std::function<void(pathID)>;

  struct HandlePacketResult {
    protocol::ConnectionID connID{};           // for the probe packet, when a frame is set
    std::optional<ackhandler::Frame> frame{};  // a PATH_CHALLENGE, with this as its handler
    bool shouldSwitch = false;
  };

  pathManager(GetConnID get_conn_id, RetireConnID retire_conn_id, utils::Logger logger);

  // A highest-numbered packet from an address other than the current one.
  [[nodiscard]] HandlePacketResult HandlePacket(const receivedPacket& p, bool is_non_probing);
  void HandlePathResponseFrame(const wire::PathResponseFrame& f);
  // Keeps the connection ID of the path to `addr` and gives up all others; forgets every path.
  void SwitchToPath(const base::Endpoint& addr);

  // An acknowledgement does not validate a path: only the PATH_RESPONSE does.
  void OnAcked(std::unique_ptr<wire::Frame>) override {}
  // The path of a lost PATH_CHALLENGE is dropped; a later packet from there probes anew.
  void OnLost(std::unique_ptr<wire::Frame> f) override;

  static constexpr size_t kMaxPaths = 3;

 private:
  pathID nextPathID_ = 0;
  std::map<pathID, path> paths_;
  GetConnID getConnID_;
  RetireConnID retireConnID_;
  utils::Logger logger_;
};

}  // namespace quic
