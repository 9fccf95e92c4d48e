#pragma once

// A Noise transport for sessions with their own prologue and early-data handlers (the web
// transports), and the options that make one. It negotiates no multiplexer of its own.

#include <memory>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/core/protocol/id.h"
#include "p2p-stack/p2p/security/noise/early_data.h"
#include "p2p-stack/p2p/security/noise/transport.h"

namespace p2p::noise {

class SessionTransport final : public network::SecureTransport {
 public:
  explicit SessionTransport(std::shared_ptr<const Transport> t);

  [[nodiscard]] protocol::ID ID() const override { return protocol_id_; }
  // Responder; the peer is checked when `expected` is given and checks are not disabled.
  [[nodiscard]] base::Result<std::shared_ptr<network::SecureConn>> SecureInbound(
      const base::Context& ctx, std::shared_ptr<network::RawConn> conn,
      const peer::ID& expected) override;
  // Initiator; the peer is checked unless checks are disabled.
  [[nodiscard]] base::Result<std::shared_ptr<network::SecureConn>> SecureOutbound(
      const base::Context& ctx, std::shared_ptr<network::RawConn> conn,
      const peer::ID& expected) override;

 private:
  friend SessionOption Prologue(base::Bytes prologue);
  friend SessionOption EarlyData(std::shared_ptr<EarlyDataHandler> initiator,
                                 std::shared_ptr<EarlyDataHandler> responder);
  friend SessionOption DisablePeerIDCheck();

  const std::shared_ptr<const Transport> t_;
  base::Bytes prologue_;
  bool disable_peer_id_check_ = false;
  protocol::ID protocol_id_;
  std::shared_ptr<EarlyDataHandler> initiator_early_data_handler_;
  std::shared_ptr<EarlyDataHandler> responder_early_data_handler_;
};

[[nodiscard]] SessionOption Prologue(base::Bytes prologue);
// Either handler may be null.
[[nodiscard]] SessionOption EarlyData(std::shared_ptr<EarlyDataHandler> initiator,
                                      std::shared_ptr<EarlyDataHandler> responder);
[[nodiscard]] SessionOption DisablePeerIDCheck();

}  // namespace p2p::noise
