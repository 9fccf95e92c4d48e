#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/endpoint.h"
#include "base/error.h"
#include "base/time.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/extended_header.h"
#include "quic/internal/wire/header.h"
#include "quic/internal/wire/transport_parameters.h"
#include "quic/logging/frame.h"
#include "quic/logging/packet_types.h"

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
// may also have no tracer at all. Callers test a callback before building its arguments (the
// tracing frames, say), so an absent one costs nothing. Callers rely on no result. Called on
// the connection's run loop.
struct ConnectionTracer {
  std::function<void(const base::Endpoint& local, const base::Endpoint& remote,
                     const protocol::ConnectionID& src, const protocol::ConnectionID& dest)>
      StartedConnection{};
  std::function<void(protocol::Version chosen, std::span<const protocol::Version> client,
                     std::span<const protocol::Version> server)>
      NegotiatedVersion{};
  std::function<void(const wire::TransportParameters&)> SentTransportParameters{};
  std::function<void(const wire::TransportParameters&)> ReceivedTransportParameters{};
  // Parameters remembered from an earlier connection were taken up again for 0-RTT.
  std::function<void(const wire::TransportParameters&)> RestoredTransportParameters{};
  std::function<void(std::string_view protocol)> ChoseALPN{};
  // `ack` is null when the packet carries no ACK.
  std::function<void(const wire::ExtendedHeader&, protocol::ByteCount size, protocol::ECN,
                     const wire::AckFrame* ack, std::span<const Frame> frames)>
      SentLongHeaderPacket{};
  std::function<void(const ShortHeader&, protocol::ByteCount size, protocol::ECN,
                     const wire::AckFrame* ack, std::span<const Frame> frames)>
      SentShortHeaderPacket{};
  std::function<void(const wire::ExtendedHeader&, protocol::ByteCount size, protocol::ECN,
                     std::span<const Frame> frames)>
      ReceivedLongHeaderPacket{};
  std::function<void(const ShortHeader&, protocol::ByteCount size, protocol::ECN,
                     std::span<const Frame> frames)>
      ReceivedShortHeaderPacket{};
  std::function<void(const wire::Header&)> ReceivedRetry{};
  std::function<void(const protocol::ArbitraryLenConnectionID& dest,
                     const protocol::ArbitraryLenConnectionID& src,
                     std::span<const protocol::Version> versions)>
      ReceivedVersionNegotiationPacket{};
  std::function<void(PacketType, protocol::ByteCount size)> BufferedPacket{};
  // `pn` is kInvalidPacketNumber when the packet number is not known.
  std::function<void(PacketType, protocol::PacketNumber pn, protocol::ByteCount size,
                     PacketDropReason)>
      DroppedPacket{};
  std::function<void(protocol::ByteCount mtu, bool done)> UpdatedMTU{};
  std::function<void(const base::Error&)> ClosedConnection{};
  std::function<void()> Close{};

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
  std::function<void(std::string_view name, std::string_view message)> Debug{};
};

}  // namespace quic::logging
