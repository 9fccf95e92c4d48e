#pragma once

// A host for detector and service tests: a real in-memory peerstore and bus, a network whose
// connected peers a test sets, addresses a test sets, recorded stream handlers, and outbound
// streams that answer what the test scripts. Each NewStream waits for the next Reply (until its
// context ends), so a test decides when a probe's answer arrives, and can hold probes open.
// Threading: every member is thread-safe.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "base/sync.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/testing/bytes_stream.h"
#include "p2p-stack/core/network/testing/counting_stream_scope.h"
#include "p2p-stack/p2p/host/autonat/pb/autonat.pb.h"
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"

namespace p2p::autonat::testing {

// One outbound stream's fate: it fails to open with `error`, or reads `answer`.
struct Reply {
  std::optional<base::Error> error;
  ::autonat::pb::Message answer;
};
[[nodiscard]] Reply AnswerWith(::autonat::pb::Message_ResponseStatus status);
[[nodiscard]] Reply OpenFails();

// A network whose peer list is what the test sets; it owns a peerstore of its own.
class PeersNetwork final : public connmgr::testing::NoNetwork {
 public:
  PeersNetwork();
  void SetPeers(std::vector<peer::ID> peers);
  std::vector<peer::ID> Peers() const override;
  std::shared_ptr<peerstore::Peerstore> Peerstore() const override { return peers_; }

 private:
  const std::shared_ptr<peerstore::Peerstore> peers_;
  mutable base::Mutex mu_;
  std::vector<peer::ID> connected_;
};

class ScriptedHost : public host::Host {
 public:
  ScriptedHost();

  std::vector<multiaddr::Multiaddr> Addrs() const override;
  base::Result<void> Close() override { return {}; }
  std::shared_ptr<connmgr::ConnManager> ConnManager() const override { return nullptr; }
  base::Result<void> Connect(const base::Context&, const peer::AddrInfo&) override { return {}; }
  std::shared_ptr<event::Bus> EventBus() const override { return bus_; }
  peer::ID ID() const override { return id_; }
  std::shared_ptr<host::Switch> Mux() const override { return nullptr; }
  std::shared_ptr<network::Network> Network() const override { return net; }
  base::Result<std::shared_ptr<network::Stream>> NewStream(const base::Context& ctx,
                                                           const peer::ID& p,
                                                           const protocol::IDs& protos) override;
  std::shared_ptr<peerstore::Peerstore> Peerstore() const override { return net->Peerstore(); }
  void RemoveStreamHandler(const protocol::ID& proto) override;
  void SetStreamHandler(const protocol::ID& proto, network::StreamHandler handler) override;
  void SetStreamHandlerMatch(const protocol::ID& proto, host::MatchFunc,
                             network::StreamHandler handler) override {
    SetStreamHandler(proto, std::move(handler));
  }

  void SetAddrs(std::vector<multiaddr::Multiaddr> addrs);
  // A connected peer at `addrs`; `autonat`: its protocols include the AutoNAT one.
  void AddPeer(const peer::ID& p, std::vector<multiaddr::Multiaddr> addrs, bool autonat = true);
  [[nodiscard]] bool Serves(const protocol::ID& proto) const;
  // The handler registered for `proto`, empty when none is.
  [[nodiscard]] network::StreamHandler Handler(const protocol::ID& proto) const;
  // NewStream calls so far, those still waiting for a reply included.
  [[nodiscard]] int Opened() const { return opened_.load(); }

  // What was written on the last stream NewStream made.
  [[nodiscard]] base::Bytes LastWritten() const;
  // The scope of the last stream NewStream made, none before the first.
  [[nodiscard]] std::shared_ptr<network::testing::CountingStreamScope> LastScope() const;

  base::Chan<Reply> replies{64};
  // Applied to the scope of every stream made from now on.
  std::atomic<bool> refuse_service = false;
  std::atomic<bool> refuse_memory = false;
  const std::shared_ptr<PeersNetwork> net = std::make_shared<PeersNetwork>();

 private:
  const peer::ID id_;
  const std::shared_ptr<event::Bus> bus_;
  mutable base::Mutex mu_;
  std::vector<multiaddr::Multiaddr> addrs_;
  std::vector<peer::ID> peers_;
  std::map<protocol::ID, network::StreamHandler> handlers_;
  std::atomic<int> opened_ = 0;
  std::shared_ptr<network::testing::CountingStreamScope> last_scope_;
  std::shared_ptr<network::testing::BytesStream> last_stream_;
};

// A fresh random peer ID.
[[nodiscard]] peer::ID RandomPeer();

}  // namespace p2p::autonat::testing
