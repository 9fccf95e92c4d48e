#pragma once

// A host for the peer-link procedures: a real in-memory peerstore, connections that the test
// lays out, and dials and connects that answer what the test scripts, counted per peer. Streams
// never open, so every ping fails.

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/sync.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"

namespace zerla::p2p::testing {

using ::p2p::connmgr::testing::FakeConn;

class ScriptedNetwork final : public ::p2p::connmgr::testing::NoNetwork {
 public:
  // What DialPeer does: may add connections through AddConn; its error fails the dial.
  using DialScript = std::function<base::Result<void>(const base::Context& ctx)>;

  // A connection to `p` at `addr` (text), opened at `opened`.
  std::shared_ptr<FakeConn> AddConn(const ::p2p::peer::ID& p, const char* addr,
                                    base::WallTime opened);
  void ScriptDial(DialScript script) { dial_ = std::move(script); }
  [[nodiscard]] int Dials() const { return dials_.load(); }

  std::vector<std::shared_ptr<::p2p::network::Conn>> ConnsToPeer(
      const ::p2p::peer::ID& p) const override;
  base::Result<std::shared_ptr<::p2p::network::Conn>> DialPeer(const base::Context& ctx,
                                                               const ::p2p::peer::ID& p) override;

 private:
  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<FakeConn>> conns_;
  DialScript dial_;
  std::atomic<int> dials_ = 0;
};

class ScriptedHost final : public ::p2p::host::Host {
 public:
  using ConnectScript = std::function<base::Result<void>(const ::p2p::peer::AddrInfo&)>;

  ScriptedHost();

  [[nodiscard]] ScriptedNetwork& Net() { return *network_; }
  void ScriptConnect(ConnectScript script);
  [[nodiscard]] int Connects(const ::p2p::peer::ID& p) const;

  std::vector<::p2p::multiaddr::Multiaddr> Addrs() const override { return {}; }
  base::Result<void> Close() override { return {}; }
  std::shared_ptr<::p2p::connmgr::ConnManager> ConnManager() const override { return nullptr; }
  base::Result<void> Connect(const base::Context& ctx, const ::p2p::peer::AddrInfo& pi) override;
  std::shared_ptr<::p2p::event::Bus> EventBus() const override { return nullptr; }
  ::p2p::peer::ID ID() const override { return id_; }
  std::shared_ptr<::p2p::host::Switch> Mux() const override { return nullptr; }
  std::shared_ptr<::p2p::network::Network> Network() const override { return network_; }
  base::Result<std::shared_ptr<::p2p::network::Stream>> NewStream(
      const base::Context&, const ::p2p::peer::ID&, const ::p2p::protocol::IDs&) override {
    return std::unexpected(base::Error("protocols not supported"));
  }
  std::shared_ptr<::p2p::peerstore::Peerstore> Peerstore() const override { return peerstore_; }
  void RemoveStreamHandler(const ::p2p::protocol::ID&) override {}
  void SetStreamHandler(const ::p2p::protocol::ID&, ::p2p::network::StreamHandler) override {}
  void SetStreamHandlerMatch(const ::p2p::protocol::ID&, ::p2p::host::MatchFunc,
                             ::p2p::network::StreamHandler) override {}

 private:
  const ::p2p::peer::ID id_;
  const std::shared_ptr<ScriptedNetwork> network_ = std::make_shared<ScriptedNetwork>();
  std::shared_ptr<::p2p::peerstore::Peerstore> peerstore_;
  mutable base::Mutex mu_;
  ConnectScript connect_;
  std::map<::p2p::peer::ID, int> connects_;
};

}  // namespace zerla::p2p::testing
