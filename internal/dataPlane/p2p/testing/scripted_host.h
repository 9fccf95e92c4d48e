#pragma once

// A host for the peer-link procedures: a real in-memory peerstore, connections that the test
// lays out, and dials and connects that answer what the test scripts, counted per peer. Streams
// open only as the test scripts them (by default never, so every ping fails); the handlers set
// are kept for the test to call, and the advertised addresses are the test's.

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

  // A connection to `p` at `addr` (text), opened at `opened` by this node (outbound) or by `p`.
  std::shared_ptr<FakeConn> AddConn(
      const ::p2p::peer::ID& p, const char* addr, base::WallTime opened,
      ::p2p::network::Direction direction = ::p2p::network::Direction::DirOutbound);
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
  using StreamScript = std::function<base::Result<std::shared_ptr<::p2p::network::Stream>>(
      const ::p2p::peer::ID&, const ::p2p::protocol::IDs&)>;

  ScriptedHost();

  [[nodiscard]] ScriptedNetwork& Net() { return *network_; }
  void ScriptConnect(ConnectScript script);
  [[nodiscard]] int Connects(const ::p2p::peer::ID& p) const;
  void ScriptNewStream(StreamScript script);
  void SetAddrs(std::vector<::p2p::multiaddr::Multiaddr> addrs);
  // The handler last set for `proto`; empty when none was.
  [[nodiscard]] ::p2p::network::StreamHandler Handler(const ::p2p::protocol::ID& proto) const;

  std::vector<::p2p::multiaddr::Multiaddr> Addrs() const override;
  base::Result<void> Close() override { return {}; }
  std::shared_ptr<::p2p::connmgr::ConnManager> ConnManager() const override { return nullptr; }
  base::Result<void> Connect(const base::Context& ctx, const ::p2p::peer::AddrInfo& pi) override;
  std::shared_ptr<::p2p::event::Bus> EventBus() const override { return nullptr; }
  ::p2p::peer::ID ID() const override { return id_; }
  std::shared_ptr<::p2p::host::Switch> Mux() const override { return nullptr; }
  std::shared_ptr<::p2p::network::Network> Network() const override { return network_; }
  base::Result<std::shared_ptr<::p2p::network::Stream>> NewStream(
      const base::Context&, const ::p2p::peer::ID& p, const ::p2p::protocol::IDs& protos) override;
  std::shared_ptr<::p2p::peerstore::Peerstore> Peerstore() const override { return peerstore_; }
  void RemoveStreamHandler(const ::p2p::protocol::ID&) override {}
  void SetStreamHandler(const ::p2p::protocol::ID& proto,
                        ::p2p::network::StreamHandler handler) override;
  void SetStreamHandlerMatch(const ::p2p::protocol::ID&, ::p2p::host::MatchFunc,
                             ::p2p::network::StreamHandler) override {}

 private:
  const ::p2p::peer::ID id_;
  const std::shared_ptr<ScriptedNetwork> network_ = std::make_shared<ScriptedNetwork>();
  std::shared_ptr<::p2p::peerstore::Peerstore> peerstore_;
  mutable base::Mutex mu_;
  ConnectScript connect_;
  std::map<::p2p::peer::ID, int> connects_;
  StreamScript new_stream_;
  std::vector<::p2p::multiaddr::Multiaddr> addrs_;
  std::map<::p2p::protocol::ID, ::p2p::network::StreamHandler> handlers_;
};

}  // namespace zerla::p2p::testing
