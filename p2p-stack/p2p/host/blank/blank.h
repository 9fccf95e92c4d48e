#pragma once

// BlankHost: the smallest host over a network: stream handlers negotiated with
// multistream-select, outbound streams, connecting, and a signed peer record of the node in the
// peerstore. No identify, ping, NAT handling, address management or negotiation deadline.
// Threading: every operation is thread-safe. Inbound streams are negotiated and handled on the
// task on which the network delivers them; a peer that never finishes negotiating holds that task
// until the stream ends.
// Ownership: the host owns nothing but its muxer and emitter; Close closes the network, never the
// bus or the connection manager.

#include <functional>
#include <memory>
#include <vector>

#include "p2p-stack/core/connmgr/conn_manager.h"
#include "p2p-stack/core/event/bus.h"
#include "p2p-stack/core/event/events.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/p2p/multistream/multistream.h"

namespace p2p::blank {

struct config {
  // None: the do-nothing manager.
  std::shared_ptr<connmgr::ConnManager> cmgr;
  // None: the host makes a bus of its own.
  std::shared_ptr<event::Bus> eventBus;
};
using Option = std::function<void(config&)>;

class BlankHost final : public host::Host {
 public:
  std::vector<multiaddr::Multiaddr> Addrs() const override;
  base::Result<void> Close() override;
  std::shared_ptr<connmgr::ConnManager> ConnManager() const override { return cmgr_; }
  // Adds the given addresses for 2 min; dials only when no connection exists.
  base::Result<void> Connect(const base::Context& ctx, const peer::AddrInfo& info) override;
  std::shared_ptr<event::Bus> EventBus() const override { return eventbus_; }
  peer::ID ID() const override { return n_->LocalPeer(); }
  std::shared_ptr<host::Switch> Mux() const override { return mux_; }
  std::shared_ptr<network::Network> Network() const override { return n_; }
  // Always negotiates, proposing `protos` in order; the chosen one is added to the peer's set.
  base::Result<std::shared_ptr<network::Stream>> NewStream(const base::Context& ctx,
                                                           const peer::ID& p,
                                                           const protocol::IDs& protos) override;
  std::shared_ptr<peerstore::Peerstore> Peerstore() const override { return n_->Peerstore(); }
  // These three emit EvtLocalProtocolsUpdated on every call, also when nothing changed.
  void RemoveStreamHandler(const protocol::ID& proto) override;
  void SetStreamHandler(const protocol::ID& proto, network::StreamHandler handler) override;
  void SetStreamHandlerMatch(const protocol::ID& proto, host::MatchFunc match,
                             network::StreamHandler handler) override;

 private:
  friend std::shared_ptr<BlankHost> NewBlankHost(std::shared_ptr<network::Network> n,
                                                 std::vector<Option> opts);
  BlankHost(std::shared_ptr<network::Network> n, std::shared_ptr<connmgr::ConnManager> cmgr,
            std::shared_ptr<event::Bus> bus);

  // Signs a record of the current addresses into the certified address book, once.
  [[nodiscard]] base::Result<void> initSignedRecord();
  void emitProtocolsUpdated(event::EvtLocalProtocolsUpdated evt);

  const std::shared_ptr<network::Network> n_;
  const std::shared_ptr<multistream::Muxer> mux_ = std::make_shared<multistream::Muxer>();
  const std::shared_ptr<connmgr::ConnManager> cmgr_;
  const std::shared_ptr<event::Bus> eventbus_;
  struct {
    std::unique_ptr<event::Emitter> evtLocalProtocolsUpdated;
  } emitters_;
};

// The host, or none when its emitter or its signed record cannot be made (the latter logged).
[[nodiscard]] std::shared_ptr<BlankHost> NewBlankHost(std::shared_ptr<network::Network> n,
                                                      std::vector<Option> opts = {});

}  // namespace p2p::blank
