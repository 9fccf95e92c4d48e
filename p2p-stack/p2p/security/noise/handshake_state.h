#pragma once

// The Noise handshake state for Noise_XX_25519_ChaChaPoly_SHA256:
//   -> e
//   <- e, ee, s, es
//   -> s, se
// Each side writes and reads the three messages in turn; after the last one the two transport
// cipher states can be taken. A failed read or write ends the handshake for good. Not
// thread-safe.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/p2p/security/noise/cipher_state.h"
#include "p2p-stack/p2p/security/noise/symmetric_state.h"
#include "p2p-stack/p2p/security/noise/x25519.h"

namespace p2p::noise {

// The tokens of a handshake pattern.
enum class Token { E, S, EE, ES, SE };

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
// The largest Noise message, handshake or transport.
inline constexpr size_t kMaxMessageLen = 65535;

struct HandshakeConfig {
  bool Initiator = false;
  base::Bytes Prologue{};
  DHKey StaticKeypair{};
  // Where the ephemeral private key comes from. Only a test that replays a fixed vector gives
  // anything but the system's secure source.
  crypto::RandomSource EphemeralRandom = crypto::SecureRandom;
};

class HandshakeState {
 public:
  explicit HandshakeState(HandshakeConfig config);

  // The length of the next message when it carries `payload_len` payload bytes.
  [[nodiscard]] size_t NextMessageLength(size_t payload_len) const;
  // Writes the next message with `payload` into `out` (at least NextMessageLength bytes) and
  // returns its length.
  [[nodiscard]] base::Result<size_t> WriteMessage(base::ByteSpan payload, std::span<uint8_t> out);
  // Reads the next message and returns its payload.
  [[nodiscard]] base::Result<base::Bytes> ReadMessage(base::ByteSpan message);

  // True once all three messages went through.
  [[nodiscard]] bool Finished() const { return index_ == kMessageCount; }
  // The transport cipher states, initiator-to-responder first; once, after the last message.
  [[nodiscard]] std::optional<std::pair<CipherState, CipherState>> TakeCipherStates();

  [[nodiscard]] const DHPublicKey& LocalStatic() const { return config_.StaticKeypair.Public; }
  // The peer's static key; set once the message carrying it was read.
  [[nodiscard]] const std::optional<DHPublicKey>& RemoteStatic() const { return rs_; }
  [[nodiscard]] const Hash& HandshakeHash() const { return symmetric_.HandshakeHash(); }

 private:
  static constexpr size_t kMessageCount = 3;

  [[nodiscard]] bool MyTurnToWrite() const;
  [[nodiscard]] base::Result<size_t> Write(base::ByteSpan payload, std::span<uint8_t> out);
  [[nodiscard]] base::Result<base::Bytes> Read(base::ByteSpan message);
  // The key agreement of an EE, ES or SE token, by role.
  [[nodiscard]] base::Result<void> MixDH(Token token);
  [[nodiscard]] base::Result<void> MixDH(const DHKey& local,
                                         const std::optional<DHPublicKey>& remote);
  [[nodiscard]] base::Result<void> Usable(bool writing) const;

  HandshakeConfig config_;
  SymmetricState symmetric_;
  std::optional<DHKey> e_;
  std::optional<DHPublicKey> re_;
  std::optional<DHPublicKey> rs_;
  size_t index_ = 0;
  bool failed_ = false;
  bool split_taken_ = false;
};

}  // namespace p2p::noise
