#pragma once

// The Noise secure channel: secures raw connections with the Noise XX handshake and the
// identity key of this node, negotiating the stream multiplexer inside the handshake.
// Thread-safe: one transport serves any number of concurrent handshakes.

#include <functional>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/core/protocol/id.h"
#include "p2p-stack/p2p/security/noise/early_data.h"

namespace p2p::noise {

inline constexpr const char* kID = "/noise";

class SecureSession;
class SessionTransport;
using SessionOption = std::function<base::Result<void>(SessionTransport&)>;

class Transport final : public network::SecureTransport,
                        public std::enable_shared_from_this<Transport> {
 public:
  [[nodiscard]] protocol::ID ID() const override { return protocol_id_; }
  // Responder. `expected` empty: any peer may answer; else it must be that peer.
  [[nodiscard]] base::Result<std::shared_ptr<network::SecureConn>> SecureInbound(
      const base::Context& ctx, std::shared_ptr<network::RawConn> conn,
      const peer::ID& expected) override;
  // Initiator. The peer is always checked, so an empty `expected` fails.
  [[nodiscard]] base::Result<std::shared_ptr<network::SecureConn>> SecureOutbound(
      const base::Context& ctx, std::shared_ptr<network::RawConn> conn,
      const peer::ID& expected) override;

  // A variant for one kind of session, with the options applied in order.
  [[nodiscard]] base::Result<std::shared_ptr<SessionTransport>> WithSessionOptions(
      const std::vector<SessionOption>& options);

  [[nodiscard]] const peer::ID& LocalID() const { return local_id_; }
  [[nodiscard]] const crypto::PrivKeyPtr& PrivateKey() const { return private_key_; }

 private:
  friend base::Result<std::shared_ptr<Transport>> New(protocol::ID, crypto::PrivKeyPtr,
                                                      protocol::IDs);
  Transport(protocol::ID id, peer::ID local_id, crypto::PrivKeyPtr key, protocol::IDs muxers);
  // The early choice: the first of the initiator's multiplexers the responder offers too.
  void RecordMuxer(SecureSession& session, const protocol::IDs& initiator_muxers,
                   const protocol::IDs& responder_muxers) const;

  const protocol::ID protocol_id_;
  const peer::ID local_id_;
  const crypto::PrivKeyPtr private_key_;
  // Multiplexer protocol IDs, most preferred first.
  const protocol::IDs muxers_;
};

// A transport for `key`, whose peer ID it derives (that error is returned), offering the
// multiplexers `muxers` (protocol IDs, most preferred first) in the handshake.
[[nodiscard]] base::Result<std::shared_ptr<Transport>> New(protocol::ID id, crypto::PrivKeyPtr key,
                                                           protocol::IDs muxers);

}  // namespace p2p::noise
