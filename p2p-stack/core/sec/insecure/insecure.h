#pragma once

// The plaintext "secure" channel: each side sends its peer ID and public key once and checks
// that the other's ID is its key's; after that every byte passes unchanged, neither encrypted
// nor authenticated. Only for nodes built without security (the node configuration's Insecure).
// Thread-safe: the transport holds nothing that changes.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "base/buffer_pool.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/network/conn_over_raw.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/core/protocol/id.h"
#include "p2p-stack/core/sec/insecure/pb/plaintext.pb.h"

namespace p2p::insecure {

inline constexpr const char* kID = "/plaintext/2.0.0";
// The largest Exchange a peer may announce.
inline constexpr size_t kMaxMessageSize = 65'536;

// "message too large": a length prefix above kMaxMessageSize.
extern const base::Error& ErrMessageTooLarge;

// The raw connection once the peers know each other; reads, writes, deadlines and addresses
// are the raw connection's own.
class Conn final : public network::ConnOverRaw {
 public:
  Conn(std::shared_ptr<network::RawConn> raw, peer::ID local, crypto::PubKeyPtr local_pub_key);

  // Empty: nothing was negotiated.
  [[nodiscard]] network::ConnectionState ConnState() const override { return {}; }
  [[nodiscard]] peer::ID LocalPeer() const override { return local_; }
  [[nodiscard]] peer::ID RemotePeer() const override { return remote_; }
  [[nodiscard]] crypto::PubKeyPtr RemotePublicKey() const override { return remote_pub_key_; }

  // Sends our Exchange while reading the peer's, then takes the peer's ID and key once they
  // agree.
  [[nodiscard]] base::Result<void> runHandshakeSync();

 private:
  [[nodiscard]] base::Result<::plaintext::pb::Exchange> makeExchangeMessage() const;
  [[nodiscard]] base::Result<::plaintext::pb::Exchange> readWriteMsg(
      const ::plaintext::pb::Exchange& out);

  const peer::ID local_;
  const crypto::PubKeyPtr local_pub_key_;
  peer::ID remote_;
  crypto::PubKeyPtr remote_pub_key_;
};

class Transport final : public network::SecureTransport {
 public:
  [[nodiscard]] protocol::ID ID() const override { return protocol_id_; }
  // `expected` empty: any peer whose ID and key agree. The context is not consulted: the
  // caller's deadlines on `conn` bound the handshake, and on failure `conn` stays open.
  [[nodiscard]] base::Result<std::shared_ptr<network::SecureConn>> SecureInbound(
      const base::Context& ctx, std::shared_ptr<network::RawConn> conn,
      const peer::ID& expected) override;
  // The peer must be `expected`.
  [[nodiscard]] base::Result<std::shared_ptr<network::SecureConn>> SecureOutbound(
      const base::Context& ctx, std::shared_ptr<network::RawConn> conn,
      const peer::ID& expected) override;
  [[nodiscard]] const peer::ID& LocalPeer() const { return id_; }

 private:
  friend std::shared_ptr<Transport> NewWithIdentity(protocol::ID, peer::ID, crypto::PrivKeyPtr);
  Transport(protocol::ID protocol_id, peer::ID id, crypto::PrivKeyPtr key);
  [[nodiscard]] base::Result<std::shared_ptr<network::SecureConn>> Secure(
      std::shared_ptr<network::RawConn> conn, const peer::ID& expected, bool require_expected);

  const peer::ID id_;
  const crypto::PrivKeyPtr key_;
  const protocol::ID protocol_id_;
};

[[nodiscard]] std::shared_ptr<Transport> NewWithIdentity(protocol::ID protocol_id, peer::ID id,
                                                         crypto::PrivKeyPtr key);

// Reads one message framed by its unsigned-varint length, at most kMaxMessageSize bytes, into
// a buffer of the shared pool; a length of 0 is an empty message. A prefix above the limit fails
// with ErrMessageTooLarge before anything more is read.
[[nodiscard]] base::Result<base::Buffer> ReadFrame(network::RawConn& conn);
// The Exchange in `bytes`.
[[nodiscard]] base::Result<::plaintext::pb::Exchange> ParseExchange(base::ByteSpan bytes);

}  // namespace p2p::insecure
