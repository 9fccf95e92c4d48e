/*
 * Picks one of three borrowed streams by encryption level and forwards the call, handing back the
 * stream's result unchanged. The manager keeps no data itself. An unexpected level is an ordinary
 * error for a received frame, but a panic when the caller reads from or drops it.
 */
#include "quic/crypto_stream_manager.h"

#include <fmt/format.h>

#include "quic/internal/protocol/panic.h"

namespace quic {

namespace {

std::string UnexpectedLevel(protocol::EncryptionLevel level) {
  return fmt::format("received CRYPTO frame with unexpected encryption level: {}",
                     protocol::String(level));
}

}  // namespace

base::Result<void> cryptoStreamManager::HandleCryptoFrame(wire::CryptoFrame frame,
                                                          protocol::EncryptionLevel level) {
  switch (level) {
    case protocol::EncryptionLevel::kInitial:
      return initialStream_.HandleCryptoFrame(std::move(frame));
    case protocol::EncryptionLevel::kHandshake:
      return handshakeStream_.HandleCryptoFrame(std::move(frame));
    case protocol::EncryptionLevel::k1RTT:
      return oneRTTStream_.HandleCryptoFrame(std::move(frame));
    // 0-RTT ends up here. The error is a plain base::Error, not a TransportError like the ones the
    // stream creates.
    default:
      return std::unexpected(base::Error(UnexpectedLevel(level)));
  }
}

std::optional<cryptoChunk> cryptoStreamManager::GetCryptoData(protocol::EncryptionLevel level) {
  switch (level) {
    case protocol::EncryptionLevel::kInitial:
      return initialStream_.GetCryptoData();
    case protocol::EncryptionLevel::kHandshake:
      return handshakeStream_.GetCryptoData();
    case protocol::EncryptionLevel::k1RTT:
      return oneRTTStream_.GetCryptoData();
    default:
      protocol::Panic(UnexpectedLevel(level));
  }
}

std::optional<wire::CryptoFrame> cryptoStreamManager::GetPostHandshakeData(
    protocol::ByteCount max_len) {
  // Without this check an idle stream would yield an empty frame instead of none. A frame can
  // still come back empty when max_len leaves no room for payload.
  if (!oneRTTStream_.HasData()) return std::nullopt;
  return oneRTTStream_.PopCryptoFrame(max_len);
}

base::Result<void> cryptoStreamManager::Drop(protocol::EncryptionLevel level) {
  switch (level) {
    case protocol::EncryptionLevel::kInitial:
      return initialStream_.Finish();
    case protocol::EncryptionLevel::kHandshake:
      return handshakeStream_.Finish();
    // 1-RTT is refused here too, although the other two switches accept it.
    default:
      protocol::Panic(
          fmt::format("dropped unexpected encryption level: {}", protocol::String(level)));
  }
}

}  // namespace quic
