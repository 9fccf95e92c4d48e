#pragma once

// Enumerations and small records shared by every layer of the network stack.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/time.h"
#include "p2p-stack/core/protocol/id.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::network {

using ConnErrorCode = uint32_t;
using StreamErrorCode = uint32_t;

enum class Direction : int32_t { DirUnknown = 0, DirInbound = 1, DirOutbound = 2 };
enum class Connectedness : int32_t {
  NotConnected = 0,
  Connected = 1,
  CanConnect = 2,
  CannotConnect = 3,
  Limited = 4,
};
// Connected directly or through a limited (relayed) connection: either way the peer is there.
[[nodiscard]] constexpr bool IsConnectedOrLimited(Connectedness c) {
  return c == Connectedness::Connected || c == Connectedness::Limited;
}
enum class Reachability : int32_t {
  ReachabilityUnknown = 0,
  ReachabilityPublic = 1,
  ReachabilityPrivate = 2,
};
enum class NATDeviceType : int32_t {
  NATDeviceTypeUnknown = 0,
  NATDeviceTypeCone = 1,
  NATDeviceTypeSymmetric = 2,
};
enum class NATTransportProtocol : int32_t { NATTransportUDP = 0, NATTransportTCP = 1 };
enum class DialUpdateKind : int32_t {
  UpdateKindDialFailed = 0,
  UpdateKindDialSuccessful = 1,
  UpdateKindHandshakeProgressed = 2,
};

// Text forms; values outside the enumeration get the fallback text of their type.
[[nodiscard]] std::string String(Direction d);
[[nodiscard]] std::string String(Connectedness c);
[[nodiscard]] std::string String(Reachability r);
[[nodiscard]] std::string String(NATDeviceType t);
[[nodiscard]] std::string String(NATTransportProtocol p);
[[nodiscard]] std::string String(DialUpdateKind k);

struct ConnectionState {
  protocol::ID StreamMultiplexer;
  protocol::ID Security;
  std::string Transport;
  bool UsedEarlyMuxerNegotiation = false;
};

struct Stats {
  network::Direction Direction = network::Direction::DirUnknown;
  base::WallTime Opened;
  // The connection or stream runs over a limited, relayed connection.
  bool Limited = false;
  std::map<std::string, std::any> Extra;
};

struct ConnStats {
  network::Stats Stats;
  int NumStreams = 0;
};

struct ScopeStat {
  int NumStreamsInbound = 0;
  int NumStreamsOutbound = 0;
  int NumConnsInbound = 0;
  int NumConnsOutbound = 0;
  int NumFD = 0;
  int64_t Memory = 0;
};

struct AddrDelay {
  multiaddr::Multiaddr Addr;
  base::Duration Delay{};
};

// Orders the addresses of a peer for dialling and says how long to wait before each.
using DialRanker = std::function<std::vector<AddrDelay>(std::span<const multiaddr::Multiaddr>)>;

}  // namespace p2p::network
