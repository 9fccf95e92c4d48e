#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "base/time.h"
#include "quic/internal/handshake/aead.h"
#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/handshake/header_protector.h"
#include "quic/internal/handshake/packet_protection.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/rtt_stats.h"
#include "quic/logging/connection_tracer.h"

namespace quic::handshake {

// The first key update may start after this many packets in either direction; every later one
// after kKeyUpdateInterval, which also bounds how many packets any one key protects.
inline constexpr uint64_t kFirstKeyUpdateInterval = 100;
inline constexpr uint64_t kKeyUpdateInterval = 100'000;

// The integrity limits of RFC 9001, section 6.6: forged 1-RTT packets tolerated per connection.
inline constexpr uint64_t kAESGCMIntegrityLimit = uint64_t{1} << 52;
inline constexpr uint64_t kChaCha20IntegrityLimit = uint64_t{1} << 36;

// 1-RTT packet protection with key updates (RFC 9001, section 6). It holds the current key
// generation, the next one prepared in advance (so that an update only moves pointers and
// derives the generation after next) and, for a while after an update, the previous receive key
// for reordered packets. The short-header header protection keys never change.
//
// Owned by the handshake driver, used on the connection's run loop only; `rtt_stats`, `tracer`
// (may be null) and the logger's target outlive it. Sealing and opening require both keys to be
// installed; the driver hands this object out only then.
class updatableAEAD final : public ShortHeaderSealer, public ShortHeaderOpener {
 public:
  updatableAEAD(const utils::RTTStats& rtt_stats, const logging::ConnectionTracer* tracer,
                utils::Logger logger, protocol::Version version);

  // Install the first 1-RTT traffic secret of each direction.
  void SetReadKey(const cipherSuite& suite, base::ByteSpan traffic_secret);
  void SetWriteKey(const cipherSuite& suite, base::ByteSpan traffic_secret);
  // From then on, key updates may start.
  void SetHandshakeConfirmed() { handshakeConfirmed_ = true; }
  // The largest of our 1-RTT packets the peer acknowledged. Fails with KEY_UPDATE_ERROR when the
  // peer acknowledges a packet of our current key phase without having moved to it.
  [[nodiscard]] base::Result<void> SetLargestAcked(protocol::PacketNumber pn);

  void EncryptHeader(base::ByteSpan sample, uint8_t& first_byte,
                     std::span<uint8_t> pn_bytes) override {
    headerEncrypter_->EncryptHeader(sample, first_byte, pn_bytes);
  }
  void DecryptHeader(base::ByteSpan sample, uint8_t& first_byte,
                     std::span<uint8_t> pn_bytes) override {
    headerDecrypter_->DecryptHeader(sample, first_byte, pn_bytes);
  }
  [[nodiscard]] protocol::KeyPhaseBit KeyPhase() override;
  [[nodiscard]] size_t Overhead() const override { return aeadOverhead_; }
  std::span<uint8_t> SealParts(std::span<uint8_t> dst, std::span<const base::ByteSpan> parts,
                               protocol::PacketNumber pn, base::ByteSpan additional_data) override;

  [[nodiscard]] protocol::PacketNumber DecodePacketNumber(
      protocol::PacketNumber wire_pn, protocol::PacketNumberLen wire_pn_len) const override {
    return protocol::DecodePacketNumber(wire_pn_len, highestRcvdPN_, wire_pn);
  }
  [[nodiscard]] base::Result<std::span<uint8_t>> Open(std::span<uint8_t> dst,
                                                      base::ByteSpan ciphertext,
                                                      base::Time rcv_time,
                                                      protocol::PacketNumber pn,
                                                      protocol::KeyPhaseBit key_phase,
                                                      base::ByteSpan additional_data) override;

 private:
  friend class updatableAEADTestPeer;

  void SetAEADParameters(const cipherSuite& suite);
  [[nodiscard]] base::Bytes NextTrafficSecret(base::ByteSpan secret) const;
  [[nodiscard]] base::Result<std::span<uint8_t>> OpenPacket(
      std::span<uint8_t> dst, base::ByteSpan ciphertext, base::Time rcv_time,
      protocol::PacketNumber pn, protocol::KeyPhaseBit key_phase, base::ByteSpan additional_data);
  void rollKeys();
  void startKeyDropTimer(base::Time now);
  [[nodiscard]] bool UpdateAllowed() const;
  [[nodiscard]] bool shouldInitiateKeyUpdate() const;

  const cipherSuite* suite_ = nullptr;
  protocol::KeyPhase keyPhase_ = 0;
  protocol::PacketNumber largestAcked_ = protocol::kInvalidPacketNumber;
  bool handshakeConfirmed_ = false;
  uint64_t invalidPacketLimit_ = 0;
  // Over the whole connection; key updates do not reset it.
  uint64_t invalidPacketCount_ = 0;
  std::optional<base::Time> prevRcvAEADExpiry_;
  std::unique_ptr<xorNonceAEAD> prevRcvAEAD_;
  protocol::PacketNumber firstRcvdWithCurrentKey_ = protocol::kInvalidPacketNumber;
  protocol::PacketNumber firstSentWithCurrentKey_ = protocol::kInvalidPacketNumber;
  protocol::PacketNumber highestRcvdPN_ = 0;
  uint64_t numRcvdWithCurrentKey_ = 0;
  uint64_t numSentWithCurrentKey_ = 0;
  std::unique_ptr<xorNonceAEAD> rcvAEAD_;
  std::unique_ptr<xorNonceAEAD> sendAEAD_;
  size_t aeadOverhead_ = xorNonceAEAD::Overhead();
  std::unique_ptr<xorNonceAEAD> nextRcvAEAD_;
  std::unique_ptr<xorNonceAEAD> nextSendAEAD_;
  base::Bytes nextRcvTrafficSecret_;
  base::Bytes nextSendTrafficSecret_;
  std::unique_ptr<headerProtector> headerDecrypter_;
  std::unique_ptr<headerProtector> headerEncrypter_;
  const utils::RTTStats& rttStats_;
  const logging::ConnectionTracer* tracer_;
  utils::Logger logger_;
  protocol::Version version_;
};

}  // namespace quic::handshake
