#pragma once

#include <cstdint>
#include <functional>

#include "base/time.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/rtt_stats.h"

namespace quic::logging {

enum class PacketLossReason : uint8_t {
  kReorderingThreshold = 0,
  kTimeThreshold = 1,
};

enum class TimerType : uint8_t {
  kAck = 1,
  kPTO = 2,
  kPathProbe = 3,
};

enum class CongestionState : uint8_t {
  kSlowStart = 0,
  kCongestionAvoidance = 1,
  kRecovery = 2,
  kApplicationLimited = 3,
};

enum class ECNState : uint8_t {
  kTesting = 1,
  kUnknown = 2,
  kFailed = 3,
  kCapable = 4,
};

enum class ECNStateTrigger : uint8_t {
  kNone = 0,
  kACKWithoutECNCounts = 1,
  kCountsDecreased = 2,
  kAllTestingPacketsLost = 3,
  kMoreECNCountsThanSent = 4,
  kFewerNewCountsThanAcked = 5,
  kManglingDetected = 6,
};

// Per-connection trace hooks. Every callback may be empty and is then skipped; the connection
// may also have no tracer at all. Callers rely on no result. Called on the connection's run
// loop.
struct ConnectionTracer {
  std::function<void(const utils::RTTStats& rtt, protocol::ByteCount cwnd,
                     protocol::ByteCount bytes_in_flight, int packets_in_flight)>
      UpdatedMetrics{};
  std::function<void(protocol::EncryptionLevel, protocol::PacketNumber)> AcknowledgedPacket{};
  std::function<void(protocol::EncryptionLevel, protocol::PacketNumber, PacketLossReason)>
      LostPacket{};
  std::function<void(uint32_t count)> UpdatedPTOCount{};
  std::function<void(TimerType, protocol::EncryptionLevel, base::Time)> SetLossTimer{};
  std::function<void(TimerType, protocol::EncryptionLevel)> LossTimerExpired{};
  std::function<void()> LossTimerCanceled{};
  std::function<void(CongestionState)> UpdatedCongestionState{};
  std::function<void(ECNState, ECNStateTrigger)> ECNStateUpdated{};
  // Keys of `level` were installed for `side`: our own perspective for write keys, the peer's
  // for read keys.
  std::function<void(protocol::EncryptionLevel level, protocol::Perspective side)>
      UpdatedKeyFromTLS{};
  std::function<void(protocol::EncryptionLevel)> DroppedEncryptionLevel{};
  // The 1-RTT keys moved to `phase`, started by the peer when `remote`.
  std::function<void(protocol::KeyPhase phase, bool remote)> UpdatedKey{};
  std::function<void(protocol::KeyPhase)> DroppedKey{};
  std::function<void(protocol::ByteCount mtu, bool done)> UpdatedMTU{};
};

}  // namespace quic::logging
