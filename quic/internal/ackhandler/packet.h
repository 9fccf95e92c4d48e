#pragma once

#include <memory>
#include <vector>

#include "base/time.h"
#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/protocol/packet_number.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::ackhandler {

// One sent packet as loss recovery tracks it, or a placeholder in its packet-number space: a
// number that was skipped on purpose, or the slot of a path probe whose record is kept apart.
struct packet {
  base::Time SendTime{};
  protocol::PacketNumber PacketNumber = protocol::kInvalidPacketNumber;
  std::vector<StreamFrame> StreamFrames;
  std::vector<Frame> Frames;
  // The largest number acknowledged by an ACK frame in this packet; invalid when it carried none.
  protocol::PacketNumber LargestAcked = protocol::kInvalidPacketNumber;
  protocol::ByteCount Length = 0;
  protocol::EncryptionLevel EncryptionLevel{};
  bool IsPathMTUProbePacket = false;
  // Its Length is currently counted in the bytes in flight.
  bool includedInBytesInFlight = false;
  bool skippedPacket = false;
  bool isPathProbePacket = false;

  // Outstanding packets are the ones whose absence arms the probe timeout: MTU probes and path
  // probes are expected to get lost now and then, and placeholders were never sent.
  [[nodiscard]] bool Outstanding() const {
    return !skippedPacket && !IsPathMTUProbePacket && !isPathProbePacket;
  }
};

// A cleared record from the process-wide pool. Thread-safe.
[[nodiscard]] std::unique_ptr<packet> GetPacket();
// Returns a record to the pool; frames still in it are dropped. Thread-safe.
void PutPacket(std::unique_ptr<packet> p);

}  // namespace quic::ackhandler
