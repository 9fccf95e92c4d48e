// The handshake of a SecureSession: the three XX messages and the payloads that bind each
// side's Noise static key to its identity key.
#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/sync.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/p2p/security/noise/session.h"

namespace p2p::noise {
namespace {

// Handshake messages are written into one pooled buffer of this size; a larger one (a long
// RSA identity key) gets a buffer of its own size.
constexpr size_t kHandshakeBufferSize = 2048;

}  // namespace

// Signer and verifier must build the same bytes: one calls this with its own static key, the other
// with the static key received in the handshake. The 24-byte prefix and a 32-byte key give 56
// bytes.
base::Bytes PayloadSigningText(const DHPublicKey& static_key) {
  base::Bytes text(kPayloadSigPrefix.size() + static_key.size());
  std::copy(kPayloadSigPrefix.begin(), kPayloadSigPrefix.end(), text.begin());
  std::copy(static_key.begin(), static_key.end(),
            text.begin() + static_cast<long>(kPayloadSigPrefix.size()));
  return text;
}

// The initiator sends an empty message 1, checks the responder's payload from message 2, and then
// reveals its own identity in message 3. The responder has to send its payload in message 2,
// before it knows who is dialing, and checks the initiator's afterwards. Any error returns at
// once, and New then closes the connection.
base::Result<void> SecureSession::RunHandshake(const base::Context& ctx) {
  // A fresh static key per session: the identity key never does Diffie-Hellman.
  auto static_key = GenerateKeypair(crypto::SecureRandom);
  if (!static_key) {
    return std::unexpected(base::Errorf("error generating static keypair: {}", static_key.error()));
  }
  HandshakeState hs(HandshakeConfig{
      .Initiator = initiator_, .Prologue = prologue_, .StaticKeypair = *static_key});

  bool deadline_set = false;
  // The context's deadline is put on the connection so that blocked reads and writes end with it.
  // If it cannot be set, the handshake goes on and there is nothing to clear later.
  if (auto deadline = ctx.Deadline())
    deadline_set = insecure_conn_->SetDeadline(*deadline).has_value();
  // Runs on every return path. Left in place, the handshake's deadline would later cut off the
  // established session.
  base::ScopeExit clear_deadline([&] {
    if (deadline_set) (void)insecure_conn_->SetDeadline(std::nullopt);
  });

  base::Buffer buf = base::SharedBufferPool().Get(kHandshakeBufferSize);
  if (initiator_) {
    // No key has been agreed at message 1, so a payload here would travel in the clear; it is left
    // empty.
    if (auto ok = SendHandshakeMessage(hs, {}, buf); !ok) return ok;
    auto payload = ReadHandshakeMessage(hs);
    if (!payload) return std::unexpected(payload.error());
    // Message 2 carries the responder's static key, so RemoteStatic has a value once that message
    // has been read.
    auto extensions = HandleRemoteHandshakePayload(*payload, *hs.RemoteStatic());
    if (!extensions) return std::unexpected(extensions.error());
    std::optional<pb::NoiseExtensions> own;
    // By now the payload check has set `remote_id_` to the verified peer. Received gets null if
    // the peer sent no extensions, and an error from it stops the handshake before our identity is
    // sent.
    if (initiator_early_data_handler_) {
      auto received = initiator_early_data_handler_->Received(
          ctx, *insecure_conn_, extensions->has_value() ? &**extensions : nullptr);
      if (!received) return received;
      own = initiator_early_data_handler_->Send(ctx, *insecure_conn_, remote_id_);
    }
    auto own_payload = GenerateHandshakePayload(hs.LocalStatic(), own);
    if (!own_payload) return std::unexpected(own_payload.error());
    return SendHandshakeMessage(hs, *own_payload, buf);
  }

  // Message 1 is checked for being well formed; any payload in it is ignored.
  if (auto first = ReadHandshakeMessage(hs); !first) return std::unexpected(first.error());
  std::optional<pb::NoiseExtensions> own;
  if (responder_early_data_handler_) {
    // The initiator has not identified itself yet, so `remote_id_` is still the configured peer
    // and may be empty, unlike in the initiator's branch.
    own = responder_early_data_handler_->Send(ctx, *insecure_conn_, remote_id_);
  }
  auto own_payload = GenerateHandshakePayload(hs.LocalStatic(), own);
  if (!own_payload) return std::unexpected(own_payload.error());
  if (auto ok = SendHandshakeMessage(hs, *own_payload, buf); !ok) return ok;
  auto payload = ReadHandshakeMessage(hs);
  if (!payload) return std::unexpected(payload.error());
  auto extensions = HandleRemoteHandshakePayload(*payload, *hs.RemoteStatic());
  if (!extensions) return std::unexpected(extensions.error());
  // Runs after the payload check, and its result is the result of the handshake. The initiator has
  // already sent its last message by then, so it may see its side succeed and the connection close
  // afterwards.
  if (responder_early_data_handler_) {
    return responder_early_data_handler_->Received(
        ctx, *insecure_conn_, extensions->has_value() ? &**extensions : nullptr);
  }
  return {};
}

base::Result<void> SecureSession::SendHandshakeMessage(HandshakeState& hs, base::ByteSpan payload,
                                                       base::Buffer& buf) {
  // The length is worked out before writing to choose the buffer. Message 2 with an Ed25519
  // identity and empty extensions takes 2 + 96 + 106 = 204 bytes and fits the shared one.
  const size_t frame_len = kLengthPrefixLength + hs.NextMessageLength(payload.size());
  // Declared outside the branch because `out` may point into it until the write is done.
  base::Buffer larger;
  std::span<uint8_t> out = buf.Data();
  if (frame_len > out.size()) {
    larger = base::SharedBufferPool().Get(frame_len);
    out = larger.Data();
  }
  auto written = hs.WriteMessage(payload, out.subspan(kLengthPrefixLength));
  if (!written) {
    return std::unexpected(base::Errorf("error sending handshake message: {}", written.error()));
  }
  base::StoreUint16(out, static_cast<uint16_t>(*written));
  const auto frame = out.first(kLengthPrefixLength + *written);
  auto sent = insecure_conn_->Write(frame);
  if (!sent) {
    return std::unexpected(base::Errorf("error sending handshake message: {}", sent.error()));
  }
  if (*sent != frame.size()) {
    return std::unexpected(base::Error(fmt::format(
        "error sending handshake message: short write: {} of {} bytes", *sent, frame.size())));
  }
  // After the last message this installs the transport keys; after earlier ones it does nothing.
  TakeCipherStates(hs);
  return {};
}

// Reads one frame and returns its decrypted payload. Failures of the prefix, the body and the
// Noise message get the same leading text, with the cause after it.
base::Result<base::Bytes> SecureSession::ReadHandshakeMessage(HandshakeState& hs) {
  auto length = ReadLength();
  if (!length) {
    return std::unexpected(base::Errorf("error reading handshake message: {}", length.error()));
  }
  base::Buffer message = base::SharedBufferPool().Get(*length);
  if (auto ok = insecure_reader_.ReadFull(message.Data()); !ok) {
    return std::unexpected(base::Errorf("error reading handshake message: {}", ok.error()));
  }
  auto payload = hs.ReadMessage(message.Data());
  if (!payload) {
    return std::unexpected(base::Errorf("error reading handshake message: {}", payload.error()));
  }
  TakeCipherStates(hs);
  return payload;
}

void SecureSession::TakeCipherStates(HandshakeState& hs) {
  auto states = hs.TakeCipherStates();
  // The states exist once the third message has been processed. Both the send and the read path
  // call this, because the initiator finishes by sending and the responder by reading.
  if (!states) return;
  // The first state carries the initiator's messages.
  if (initiator_) {
    enc_ = std::move(states->first);
    dec_ = std::move(states->second);
  } else {
    // Mirrors the initiator's assignment: what one side encrypts with, the other must decrypt
    // with. Taking the same order on both sides would make every transport message fail
    // authentication.
    enc_ = std::move(states->second);
    dec_ = std::move(states->first);
  }
}

base::Result<base::Bytes> SecureSession::GenerateHandshakePayload(
    const DHPublicKey& local_static, const std::optional<pb::NoiseExtensions>& extensions) {
  auto identity = crypto::MarshalPublicKey(*local_key_->GetPublic());
  if (!identity) {
    return std::unexpected(
        base::Errorf("error serializing libp2p identity key: {}", identity.error()));
  }
  // The signature covers this session's static key, which ties the long-lived identity to a key
  // that took part in this handshake.
  auto sig = local_key_->Sign(PayloadSigningText(local_static));
  if (!sig) {
    return std::unexpected(base::Errorf("error sigining handshake payload: {}", sig.error()));
  }
  pb::NoiseHandshakePayload payload;
  // With an Ed25519 identity the key field takes 2 + 36 bytes and the signature field 2 + 64;
  // empty extensions add 2, giving 106.
  payload.set_identity_key(identity->data(), identity->size());
  payload.set_identity_sig(sig->data(), sig->size());
  // Set only when given, since the receiver tells absent extensions from empty ones.
  if (extensions) *payload.mutable_extensions() = *extensions;
  std::string encoded;
  if (!payload.SerializeToString(&encoded)) {
    return std::unexpected(base::Errorf("error marshaling handshake payload: {}",
                                        base::Error("protobuf encoding failed")));
  }
  return base::Bytes(encoded.begin(), encoded.end());
}

// Checks the payload step by step and stores the peer's ID and key after the last check, so a
// refused payload leaves both members as they were.
base::Result<std::optional<pb::NoiseExtensions>> SecureSession::HandleRemoteHandshakePayload(
    base::ByteSpan payload, const DHPublicKey& remote_static) {
  pb::NoiseHandshakePayload decoded;
  if (!decoded.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return std::unexpected(base::Errorf("error unmarshaling remote handshake payload: {}",
                                        base::Error("invalid protobuf wire format")));
  }
  const std::string& key_bytes = decoded.identity_key();
  auto key = crypto::UnmarshalPublicKey(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(key_bytes.data()), key_bytes.size()));
  if (!key) return std::unexpected(key.error());
  // The ID is computed from the key received, not sent by the peer, so the two cannot disagree.
  auto id = peer::IDFromPublicKey(**key);
  if (!id) return std::unexpected(id.error());
  // Before the signature: a wrong peer is told as such even when its signature is bad too.
  if (check_peer_id_ && *id != remote_id_) {
    return std::unexpected(
        network::ErrPeerIDMismatch{.Expected = remote_id_, .Actual = *id}.ToError());
  }
  const std::string& sig = decoded.identity_sig();
  // Checked against the static key the peer used in this handshake, so a payload copied from a
  // session with another static key fails. An error means the check could not be carried out; a
  // false result means the signature does not match.
  auto valid =
      (*key)->Verify(PayloadSigningText(remote_static),
                     base::ByteSpan(reinterpret_cast<const uint8_t*>(sig.data()), sig.size()));
  if (!valid) return std::unexpected(base::Errorf("error verifying signature: {}", valid.error()));
  if (!*valid) return std::unexpected(base::Error("handshake signature invalid"));
  remote_id_ = *id;
  remote_key_ = *key;
  // An empty optional reaches the early data handlers as a null pointer.
  if (!decoded.has_extensions()) return std::optional<pb::NoiseExtensions>();
  return std::optional<pb::NoiseExtensions>(decoded.extensions());
}

}  // namespace p2p::noise
