/*
 * Seals and opens packets while moving through key generations numbered by keyPhase_. For
 * receiving it holds up to three generations (previous, current, next), and OpenPacket picks one
 * from the packet's phase bit and number; for sending it holds the current and the next. rollKeys
 * advances both directions together, either because a packet from the peer opened with the next
 * keys or because KeyPhase starts an update. SetReadKey and SetWriteKey must both have run before
 * that. Counters and first packet numbers, reset at each roll, decide when another update may
 * start.
 */
#include "quic/internal/handshake/updatable_aead.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "quic/internal/handshake/crypto_errors.h"
#include "quic/internal/handshake/hkdf_labels.h"
#include "quic/internal/protocol/panic.h"
#include "quic/internal/qerr/errors.h"

namespace quic::handshake {
namespace {

base::Error KeyUpdateError(std::string message) {
  return qerr::ToError(qerr::TransportError{
      .ErrorCode = qerr::TransportErrorCode::kKeyUpdateError,
      .ErrorMessage = std::move(message),
  });
}

}  // namespace

updatableAEAD::updatableAEAD(const utils::RTTStats& rtt_stats,
                             const logging::ConnectionTracer* tracer, utils::Logger logger,
                             protocol::Version version)
    : rttStats_(rtt_stats), tracer_(tracer), logger_(std::move(logger)), version_(version) {}

// Reads suite_, which is why both setters call SetAEADParameters before deriving the next secret.
base::Bytes updatableAEAD::NextTrafficSecret(base::ByteSpan secret) const {
  return HkdfExpandLabel(suite_->Hash, secret, {}, KeyUpdateLabel(version_),
                         HashSize(suite_->Hash));
}

// Runs from whichever of SetReadKey and SetWriteKey comes first. It keeps the address of `suite`,
// which rollKeys still reads later, so the suite must outlive this object.
void updatableAEAD::SetAEADParameters(const cipherSuite& suite) {
  switch (suite.ID) {
    case kTLSAES128GCMSHA256:
    case kTLSAES256GCMSHA384:
      invalidPacketLimit_ = kAESGCMIntegrityLimit;
      break;
    case kTLSChaCha20Poly1305SHA256:
      invalidPacketLimit_ = kChaCha20IntegrityLimit;
      break;
    default:
      protocol::Panic(fmt::format("unknown cipher suite {}", suite.ID));
  }
  aeadOverhead_ = xorNonceAEAD::Overhead();
  suite_ = &suite;
}

void updatableAEAD::SetReadKey(const cipherSuite& suite, base::ByteSpan traffic_secret) {
  rcvAEAD_ = createAEAD(suite, traffic_secret, version_);
  // rollKeys does not replace the header protector, so it stays the same across key updates.
  headerDecrypter_ = newHeaderProtector(suite, traffic_secret, false, version_);
  if (suite_ == nullptr) SetAEADParameters(suite);
  nextRcvTrafficSecret_ = NextTrafficSecret(traffic_secret);
  nextRcvAEAD_ = createAEAD(suite, nextRcvTrafficSecret_, version_);
}

void updatableAEAD::SetWriteKey(const cipherSuite& suite, base::ByteSpan traffic_secret) {
  sendAEAD_ = createAEAD(suite, traffic_secret, version_);
  headerEncrypter_ = newHeaderProtector(suite, traffic_secret, false, version_);
  if (suite_ == nullptr) SetAEADParameters(suite);
  nextSendTrafficSecret_ = NextTrafficSecret(traffic_secret);
  nextSendAEAD_ = createAEAD(suite, nextSendTrafficSecret_, version_);
}

void updatableAEAD::rollKeys() {
  // There is one slot for the previous generation, so an older one still in it is dropped now,
  // whatever its expiry. keyPhase_ is raised only below, so the dropped number is keyPhase_ - 1.
  if (prevRcvAEAD_) {
    logger_.Debugf(
        "Dropping key phase {} ahead of scheduled time. Drop time was: {}", keyPhase_ - 1,
        prevRcvAEADExpiry_ ? base::DurationString(prevRcvAEADExpiry_->time_since_epoch()) : "0");
    if (tracer_ != nullptr && tracer_->DroppedKey) tracer_->DroppedKey(keyPhase_ - 1);
    prevRcvAEADExpiry_.reset();
  }

  ++keyPhase_;
  firstRcvdWithCurrentKey_ = protocol::kInvalidPacketNumber;
  firstSentWithCurrentKey_ = protocol::kInvalidPacketNumber;
  numRcvdWithCurrentKey_ = 0;
  numSentWithCurrentKey_ = 0;
  // Each slot is moved into the older one before it is refilled. Going from phase 1 to 2, the
  // phase 1 read keys become the previous ones, phase 2 becomes current in both directions, and
  // phase 3 is derived as the next.
  prevRcvAEAD_ = std::move(rcvAEAD_);
  rcvAEAD_ = std::move(nextRcvAEAD_);
  sendAEAD_ = std::move(nextSendAEAD_);

  nextRcvTrafficSecret_ = NextTrafficSecret(nextRcvTrafficSecret_);
  nextSendTrafficSecret_ = NextTrafficSecret(nextSendTrafficSecret_);
  nextRcvAEAD_ = createAEAD(*suite_, nextRcvTrafficSecret_, version_);
  nextSendAEAD_ = createAEAD(*suite_, nextSendTrafficSecret_, version_);
}

// With a PTO of 100 ms, the previous keys stay usable for 300 ms after `now`; OpenPacket enforces
// this by comparing the expiry with a packet's receive time. It is called once the peer has used
// the current keys, so after our own update the previous ones have no expiry until then.
void updatableAEAD::startKeyDropTimer(base::Time now) {
  const base::Duration d = 3 * rttStats_.PTO(true);
  logger_.Debugf("Starting key drop timer to drop key phase {} (in {})", keyPhase_ - 1,
                 base::DurationString(d));
  prevRcvAEADExpiry_ = now + d;
}

base::Result<std::span<uint8_t>> updatableAEAD::Open(std::span<uint8_t> dst,
                                                     base::ByteSpan ciphertext, base::Time rcv_time,
                                                     protocol::PacketNumber pn,
                                                     protocol::KeyPhaseBit key_phase,
                                                     base::ByteSpan additional_data) {
  auto result = OpenPacket(dst, ciphertext, rcv_time, pn, key_phase, additional_data);
  if (!result) {
    // Only failed decryption counts toward the limit; dropped keys and key update errors pass
    // through uncounted. rollKeys does not reset this count.
    if (result.error().Is(ErrDecryptionFailed())) {
      ++invalidPacketCount_;
      if (invalidPacketCount_ >= invalidPacketLimit_) {
        return std::unexpected(qerr::ToError(
            qerr::TransportError{.ErrorCode = qerr::TransportErrorCode::kAEADLimitReached}));
      }
    }
    return result;
  }
  highestRcvdPN_ = std::max(highestRcvdPN_, pn);
  return result;
}

base::Result<std::span<uint8_t>> updatableAEAD::OpenPacket(
    std::span<uint8_t> dst, base::ByteSpan ciphertext, base::Time rcv_time,
    protocol::PacketNumber pn, protocol::KeyPhaseBit key_phase, base::ByteSpan additional_data) {
  if (prevRcvAEAD_ && prevRcvAEADExpiry_ && rcv_time > *prevRcvAEADExpiry_) {
    prevRcvAEAD_.reset();
    logger_.Debugf("Dropping key phase {}", keyPhase_ - 1);
    prevRcvAEADExpiry_.reset();
    if (tracer_ != nullptr && tracer_->DroppedKey) tracer_->DroppedKey(keyPhase_ - 1);
  }
  const auto nonce = static_cast<uint64_t>(pn);
  // Only called once an AEAD accepted the packet, so the ciphertext holds a whole tag.
  auto plaintext = [&] { return dst.first(ciphertext.size() - aeadOverhead_); };

  if (key_phase != protocol::Bit(keyPhase_)) {
    // One bit cannot tell the previous phase from the next, so the packet number decides. In phase
    // 2 with 100 as the first number received, packet 95 with bit 1 belongs to phase 1, while 105
    // is tried with the phase 3 keys. If nothing has arrived in the current phase yet, the peer is
    // taken to be still on the previous one.
    if ((keyPhase_ > 0 && firstRcvdWithCurrentKey_ == protocol::kInvalidPacketNumber) ||
        pn < firstRcvdWithCurrentKey_) {
      // A reordered packet of the previous generation.
      if (!prevRcvAEAD_) return std::unexpected(ErrKeysDropped());
      if (!prevRcvAEAD_->Open(dst, nonce, ciphertext, additional_data)) {
        return std::unexpected(ErrDecryptionFailed());
      }
      return plaintext();
    }
    // The peer started a key update.
    if (!nextRcvAEAD_->Open(dst, nonce, ciphertext, additional_data)) {
      return std::unexpected(ErrDecryptionFailed());
    }
    // It may update again only after acknowledging a packet of ours with its last update's
    // keys; we have sent none with them yet, so it cannot have.
    if (keyPhase_ > 0 && firstSentWithCurrentKey_ == protocol::kInvalidPacketNumber) {
      return std::unexpected(KeyUpdateError("keys updated too quickly"));
    }
    // The roll waits until the packet has opened with the next keys, so a wrong phase bit on a
    // packet that fails to decrypt changes nothing.
    rollKeys();
    logger_.Debugf("Peer updated keys to {}", keyPhase_);
    // The peer has moved on already: the previous generation now only serves stragglers.
    startKeyDropTimer(rcv_time);
    if (tracer_ != nullptr && tracer_->UpdatedKey) tracer_->UpdatedKey(keyPhase_, true);
    firstRcvdWithCurrentKey_ = pn;
    return plaintext();
  }

  if (!rcvAEAD_->Open(dst, nonce, ciphertext, additional_data)) {
    return std::unexpected(ErrDecryptionFailed());
  }
  ++numRcvdWithCurrentKey_;
  if (firstRcvdWithCurrentKey_ == protocol::kInvalidPacketNumber) {
    // The peer's first packet with the keys of our own update confirms it.
    if (keyPhase_ > 0) {
      logger_.Debugf("Peer confirmed key update to phase {}", keyPhase_);
      startKeyDropTimer(rcv_time);
    }
    firstRcvdWithCurrentKey_ = pn;
  }
  return plaintext();
}

// `dst` must have room for all parts plus the tag. The packet number serves as the nonce input, so
// it must not repeat under one key.
std::span<uint8_t> updatableAEAD::SealParts(std::span<uint8_t> dst,
                                            std::span<const base::ByteSpan> parts,
                                            protocol::PacketNumber pn,
                                            base::ByteSpan additional_data) {
  if (firstSentWithCurrentKey_ == protocol::kInvalidPacketNumber) firstSentWithCurrentKey_ = pn;
  ++numSentWithCurrentKey_;
  sendAEAD_->Seal(dst, static_cast<uint64_t>(pn), parts, additional_data);
  return dst.first(PlaintextSize(parts) + aeadOverhead_);
}

// An ACK for a packet sent with the current keys means the peer has seen them and should be using
// them too. If sending in phase 1 began at 50, an ACK of 60 with nothing received in phase 1 is an
// error, while an ACK of 40 passes. OpenPacket does the counting, so the packet that carries the
// ACK has to be opened first.
base::Result<void> updatableAEAD::SetLargestAcked(protocol::PacketNumber pn) {
  if (firstSentWithCurrentKey_ != protocol::kInvalidPacketNumber &&
      pn >= firstSentWithCurrentKey_ && numRcvdWithCurrentKey_ == 0) {
    return std::unexpected(KeyUpdateError(
        fmt::format("received ACK for key phase {}, but peer didn't update keys", keyPhase_)));
  }
  largestAcked_ = pn;
  return {};
}

// A roll unsets the first sent number, so this turns false until a packet of the new generation
// has been sent and acknowledged.
bool updatableAEAD::UpdateAllowed() const {
  return firstSentWithCurrentKey_ != protocol::kInvalidPacketNumber &&
         largestAcked_ != protocol::kInvalidPacketNumber &&
         largestAcked_ >= firstSentWithCurrentKey_;
}

bool updatableAEAD::shouldInitiateKeyUpdate() const {
  if (!handshakeConfirmed_) return false;
  // Phase 0 has an interval of its own and does not wait for an acknowledgement.
  if (keyPhase_ == 0) {
    return numRcvdWithCurrentKey_ >= kFirstKeyUpdateInterval ||
           numSentWithCurrentKey_ >= kFirstKeyUpdateInterval;
  }
  if (!UpdateAllowed()) return false;
  if (numRcvdWithCurrentKey_ >= kKeyUpdateInterval) {
    logger_.Debugf(
        "Received {} packets with current key phase. Initiating key update to the next key "
        "phase: {}",
        numRcvdWithCurrentKey_, keyPhase_ + 1);
    return true;
  }
  if (numSentWithCurrentKey_ >= kKeyUpdateInterval) {
    logger_.Debugf(
        "Sent {} packets with current key phase. Initiating key update to the next key phase: {}",
        numSentWithCurrentKey_, keyPhase_ + 1);
    return true;
  }
  return false;
}

// More than a getter: it may roll the keys, so it has to run before SealParts for the same packet,
// or the phase bit and the key could disagree.
protocol::KeyPhaseBit updatableAEAD::KeyPhase() {
  if (shouldInitiateKeyUpdate()) {
    rollKeys();
    logger_.Debugf("Initiating key update to key phase {}", keyPhase_);
    if (tracer_ != nullptr && tracer_->UpdatedKey) tracer_->UpdatedKey(keyPhase_, false);
  }
  return protocol::Bit(keyPhase_);
}

}  // namespace quic::handshake
