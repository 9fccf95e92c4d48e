#pragma once

#include <optional>

#include "base/result.h"
#include "quic/crypto_stream.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/crypto_frame.h"

namespace quic {

// Routes CRYPTO data to the stream of its encryption level. The streams belong to the
// connection and outlive the manager. Threading: the connection's run loop only.
class cryptoStreamManager {
 public:
  cryptoStreamManager(cryptoStream& initial_stream, cryptoStream& handshake_stream,
                      cryptoStream& one_rtt_stream)
      : initialStream_(initial_stream),
        handshakeStream_(handshake_stream),
        oneRTTStream_(one_rtt_stream) {}

  // A frame at 0-RTT fails with "received CRYPTO frame with unexpected encryption level: 0-RTT".
  [[nodiscard]] base::Result<void> HandleCryptoFrame(wire::CryptoFrame frame,
                                                     protocol::EncryptionLevel level);
  // The frame parser never yields CRYPTO data at 0-RTT, so asking for it stops the process.
  [[nodiscard]] std::optional<cryptoChunk> GetCryptoData(protocol::EncryptionLevel level);
  // A 1-RTT CRYPTO frame of at most `max_len` bytes, or none when nothing waits.
  [[nodiscard]] std::optional<wire::CryptoFrame> GetPostHandshakeData(protocol::ByteCount max_len);
  // Leaves Initial or Handshake (see cryptoStream::Finish); the connection never drops another
  // level, so doing so stops the process.
  [[nodiscard]] base::Result<void> Drop(protocol::EncryptionLevel level);

 private:
  cryptoStream& initialStream_;
  cryptoStream& handshakeStream_;
  cryptoStream& oneRTTStream_;
};

}  // namespace quic
