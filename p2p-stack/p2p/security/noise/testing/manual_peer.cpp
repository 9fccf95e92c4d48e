/*
 * Plays one side of a handshake message by message, so that a test can choose each payload itself.
 * Send and Receive advance the handshake state and carry its messages in frames with a two-byte
 * length in front; they have to be called in the order that the role demands. Failures of the
 * connection or handshake are returned, while a failure to build keys or payloads throws.
 */
#include "p2p-stack/p2p/security/noise/testing/manual_peer.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/full_io.h"
#include "p2p-stack/p2p/security/noise/pb/payload.pb.h"
#include "p2p-stack/p2p/security/noise/session.h"

namespace p2p::noise::testing {
namespace {

DHKey FreshKey() {
  auto key = GenerateKeypair(crypto::SecureRandom);
  if (!key) throw std::runtime_error(key.error().Message());
  return *key;
}

}  // namespace

base::Result<void> WriteFrame(network::RawConn& conn, base::ByteSpan message) {
  base::Bytes frame;
  // The prefix has 16 bits, so a message may have at most 65535 bytes.
  base::AppendUint16(frame, static_cast<uint16_t>(message.size()));
  base::AppendBytes(frame, message);
  auto n = conn.Write(frame);
  if (!n) return std::unexpected(n.error());
  return {};
}

base::Result<base::Bytes> ReadFrame(network::RawConn& conn) {
  uint8_t prefix[2];
  if (auto ok = base::ReadFull(conn, prefix); !ok) return std::unexpected(ok.error());
  // Sized from the prefix first, because the read below fills the whole buffer. A prefix of zero
  // gives an empty message.
  base::Bytes message(base::LoadUint16(prefix));
  if (auto ok = base::ReadFull(conn, message); !ok) return std::unexpected(ok.error());
  return message;
}

// The static key to sign is a parameter, so a test can also sign one that the handshake does not
// use.
base::Bytes SignedPayload(const crypto::PrivKey& identity, const DHPublicKey& signed_static) {
  pb::NoiseHandshakePayload payload;
  auto key = crypto::MarshalPublicKey(*identity.GetPublic());
  auto sig = identity.Sign(PayloadSigningText(signed_static));
  if (!key || !sig) throw std::runtime_error("cannot build a handshake payload");
  payload.set_identity_key(key->data(), key->size());
  payload.set_identity_sig(sig->data(), sig->size());
  const std::string encoded = payload.SerializeAsString();
  return base::Bytes(encoded.begin(), encoded.end());
}

ManualPeer::ManualPeer(bool initiator, std::shared_ptr<network::RawConn> conn)
    : conn_(std::move(conn)),
      hs_(HandshakeConfig{.Initiator = initiator, .StaticKeypair = FreshKey()}) {}

base::Result<void> ManualPeer::Send(base::ByteSpan payload) {
  // The length depends on how far the handshake has come, so it is asked for before WriteMessage
  // advances the state.
  base::Bytes message(hs_.NextMessageLength(payload.size()));
  auto n = hs_.WriteMessage(payload, message);
  if (!n) return std::unexpected(n.error());
  return WriteFrame(*conn_, message);
}

base::Result<base::Bytes> ManualPeer::Receive() {
  auto message = ReadFrame(*conn_);
  if (!message) return std::unexpected(message.error());
  return hs_.ReadMessage(*message);
}

}  // namespace p2p::noise::testing
