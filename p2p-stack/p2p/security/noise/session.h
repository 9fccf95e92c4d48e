#pragma once

// A raw connection secured by a Noise XX handshake: authenticated by the identity keys both sides
// bind to their Noise static keys, then carrying length-prefixed ChaCha20-Poly1305 messages.
// Threading: one thread may Read while another Writes; each direction has its own lock and
// cipher state. Close may be called from any thread and unblocks both.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/buffer_pool.h"
#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/p2p/security/noise/buffered_reader.h"
#include "p2p-stack/p2p/security/noise/cipher_state.h"
#include "p2p-stack/p2p/security/noise/early_data.h"
#include "p2p-stack/p2p/security/noise/handshake_state.h"
#include "p2p-stack/p2p/security/noise/pb/payload.pb.h"

namespace p2p::noise {

// The text an identity key signs to vouch for a Noise static key, followed by that key.
inline constexpr std::string_view kPayloadSigPrefix = "noise-libp2p-static-key:";
// Plaintext bytes per transport message: the largest message less its tag.
inline constexpr size_t kMaxPlaintextLength = kMaxMessageLen - kTagLen;
inline constexpr size_t kLengthPrefixLength = 2;

// "noise-libp2p-static-key:" followed by `static_key`: what an identity key signs.
[[nodiscard]] base::Bytes PayloadSigningText(const DHPublicKey& static_key);

struct SessionConfig {
  bool Initiator = false;
  // Whether the verified peer must be `RemoteID`.
  bool CheckPeerID = true;
  peer::ID LocalID{};
  crypto::PrivKeyPtr LocalKey{};
  // The expected peer, possibly empty.
  peer::ID RemoteID{};
  base::Bytes Prologue{};
  std::shared_ptr<EarlyDataHandler> InitiatorEarlyDataHandler{};
  std::shared_ptr<EarlyDataHandler> ResponderEarlyDataHandler{};
};

class SecureSession final : public network::SecureConn {
 public:
  // Runs the handshake over `conn` on a task of its own. Any failure closes `conn`; when `ctx`
  // ends first, `conn` is closed, the task is waited for, and the context's error returned.
  [[nodiscard]] static base::Result<std::shared_ptr<SecureSession>> New(
      const base::Context& ctx, std::shared_ptr<network::RawConn> conn, SessionConfig config);

  base::Result<void> Close() override;
  [[nodiscard]] network::NetAddr LocalAddr() const override;
  [[nodiscard]] network::NetAddr RemoteAddr() const override;
  // Decrypted bytes; 0 only at the end of the stream (or for an empty buffer).
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf) override;
  [[nodiscard]] base::Result<size_t> Write(std::span<const uint8_t> data) override;
  base::Result<void> SetDeadline(std::optional<base::Time> t) override;
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override;
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override;

  [[nodiscard]] network::ConnectionState ConnState() const override { return connection_state_; }
  [[nodiscard]] peer::ID LocalPeer() const override { return local_id_; }
  [[nodiscard]] crypto::PubKeyPtr LocalPublicKey() const { return local_key_->GetPublic(); }
  [[nodiscard]] peer::ID RemotePeer() const override { return remote_id_; }
  [[nodiscard]] crypto::PubKeyPtr RemotePublicKey() const override { return remote_key_; }

 private:
  friend class Transport;

  SecureSession(std::shared_ptr<network::RawConn> conn, SessionConfig config);

  [[nodiscard]] base::Result<void> RunHandshake(const base::Context& ctx);
  [[nodiscard]] base::Result<void> SendHandshakeMessage(HandshakeState& hs, base::ByteSpan payload,
                                                        base::Buffer& buf);
  [[nodiscard]] base::Result<base::Bytes> ReadHandshakeMessage(HandshakeState& hs);
  void TakeCipherStates(HandshakeState& hs);
  [[nodiscard]] base::Result<base::Bytes> GenerateHandshakePayload(
      const DHPublicKey& local_static, const std::optional<pb::NoiseExtensions>& extensions);
  [[nodiscard]] base::Result<std::optional<pb::NoiseExtensions>> HandleRemoteHandshakePayload(
      base::ByteSpan payload, const DHPublicKey& remote_static);
  // The next transport message's length; base::kEOF at a clean end of stream.
  [[nodiscard]] base::Result<size_t> ReadLength();

  const bool initiator_;
  const bool check_peer_id_;
  const peer::ID local_id_;
  const crypto::PrivKeyPtr local_key_;
  peer::ID remote_id_;
  crypto::PubKeyPtr remote_key_;
  base::Mutex read_lock_;
  base::Mutex write_lock_;
  const std::shared_ptr<network::RawConn> insecure_conn_;
  BufferedReader insecure_reader_;
  size_t qseek_ = 0;
  base::Buffer qbuf_;
  std::optional<CipherState> enc_;
  std::optional<CipherState> dec_;
  const base::Bytes prologue_;
  const std::shared_ptr<EarlyDataHandler> initiator_early_data_handler_;
  const std::shared_ptr<EarlyDataHandler> responder_early_data_handler_;
  network::ConnectionState connection_state_;
};

}  // namespace p2p::noise
