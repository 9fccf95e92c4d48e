#pragma once

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "quic/internal/ackhandler/sent_packet_handler.h"
#include "quic/testing/call_counter.h"

namespace quic::testing {

// Loss recovery as a script: the test decides the send mode, the marking of each packet, the
// pacing deadline and the loss alarm; sent packets are recorded. Set the script before the
// connection runs; read the records after it ended (the call counter also while it runs).
class FakeSentPacketHandler final : public ackhandler::SentPacketHandler {
 public:
  struct Sent {
    protocol::PacketNumber pn;
    protocol::EncryptionLevel level;
    protocol::ECN ecn;
    protocol::ByteCount size;
    bool mtu_probe;
  };

  std::function<ackhandler::SendMode(base::Time)> send_mode = [](base::Time) {
    return ackhandler::SendMode::kSendAny;
  };
  // The marking of the next packet; asked once per ECNMode call.
  std::function<protocol::ECN()> ecn = [] { return protocol::ECN::kNon; };
  std::optional<base::Time> time_until_send;
  std::optional<base::Time> loss_timeout;
  std::function<void()> on_loss_timeout;

  mutable CallCounter send_mode_calls;
  std::vector<Sent> sent;
  std::vector<protocol::EncryptionLevel> dropped;

  void DropPackets(protocol::EncryptionLevel level, base::Time) override {
    dropped.push_back(level);
  }
  [[nodiscard]] protocol::ECN ECNMode(bool) override { return ecn(); }
  [[nodiscard]] std::optional<base::Time> GetLossDetectionTimeout() const override {
    return loss_timeout;
  }
  void MigratedPath(base::Time, protocol::ByteCount) override {}
  [[nodiscard]] base::Result<void> OnLossDetectionTimeout(base::Time) override {
    loss_timeout.reset();
    if (on_loss_timeout) on_loss_timeout();
    return {};
  }
  [[nodiscard]] std::pair<protocol::PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(
      protocol::EncryptionLevel level) const override {
    auto it = next_.find(Space(level));
    return {it == next_.end() ? 0 : it->second, 2};
  }
  [[nodiscard]] protocol::PacketNumber PopPacketNumber(protocol::EncryptionLevel level) override {
    return next_[Space(level)]++;
  }
  [[nodiscard]] bool QueueProbePacket(protocol::EncryptionLevel) override { return false; }
  [[nodiscard]] base::Result<bool> ReceivedAck(const wire::AckFrame&, protocol::EncryptionLevel,
                                               base::Time) override {
    return false;
  }
  void ReceivedBytes(protocol::ByteCount, base::Time) override {}
  void ResetForRetry(base::Time) override {}
  [[nodiscard]] ackhandler::SendMode SendMode(base::Time now) const override {
    send_mode_calls.Increment();
    return send_mode(now);
  }
  void SentPacket(base::Time, protocol::PacketNumber pn, protocol::PacketNumber,
                  std::vector<ackhandler::StreamFrame>&&, std::vector<ackhandler::Frame>&&,
                  protocol::EncryptionLevel level, protocol::ECN ecn, protocol::ByteCount size,
                  bool mtu_probe, bool) override {
    sent.push_back({pn, level, ecn, size, mtu_probe});
  }
  void SetMaxDatagramSize(protocol::ByteCount) override {}
  [[nodiscard]] std::optional<base::Time> TimeUntilSend() const override { return time_until_send; }

 private:
  // 0-RTT and 1-RTT share one packet-number space.
  static protocol::EncryptionLevel Space(protocol::EncryptionLevel level) {
    return level == protocol::EncryptionLevel::k0RTT ? protocol::EncryptionLevel::k1RTT : level;
  }
  std::map<protocol::EncryptionLevel, protocol::PacketNumber> next_;
};

}  // namespace quic::testing
