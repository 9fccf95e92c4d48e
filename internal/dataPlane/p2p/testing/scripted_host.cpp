#include "internal/dataPlane/p2p/testing/scripted_host.h"

#include <mutex>

#include "p2p-stack/core/peer/testing/node_key.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"

namespace zerla::p2p::testing {

std::shared_ptr<FakeConn> ScriptedNetwork::AddConn(const ::p2p::peer::ID& p, const char* addr,
                                                   base::WallTime opened) {
  auto conn = std::make_shared<FakeConn>(p, ::p2p::multiaddr::Multiaddr::Parse(addr).value(),
                                         ::p2p::connmgr::testing::FakeConnOptions{.opened = opened},
                                         nullptr, *this);
  std::lock_guard lock(mu_);
  conns_.push_back(conn);
  return conn;
}

std::vector<std::shared_ptr<::p2p::network::Conn>> ScriptedNetwork::ConnsToPeer(
    const ::p2p::peer::ID& p) const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<::p2p::network::Conn>> out;
  for (const auto& c : conns_) {
    if (c->RemotePeer() == p && !c->IsClosed()) out.push_back(c);
  }
  return out;
}

base::Result<std::shared_ptr<::p2p::network::Conn>> ScriptedNetwork::DialPeer(
    const base::Context& ctx, const ::p2p::peer::ID& p) {
  ++dials_;
  if (!dial_) return std::unexpected(base::Error("no dial scripted"));
  if (auto r = dial_(ctx); !r) return std::unexpected(r.error());
  auto conns = ConnsToPeer(p);
  if (conns.empty()) return std::unexpected(base::Error("dial left no connection"));
  return conns.back();
}

ScriptedHost::ScriptedHost()
    : id_(::p2p::peer::testing::NewNodeKey().id),
      peerstore_(::p2p::pstoremem::NewPeerstore({}).value()) {}

void ScriptedHost::ScriptConnect(ConnectScript script) {
  std::lock_guard lock(mu_);
  connect_ = std::move(script);
}

int ScriptedHost::Connects(const ::p2p::peer::ID& p) const {
  std::lock_guard lock(mu_);
  auto it = connects_.find(p);
  return it == connects_.end() ? 0 : it->second;
}

base::Result<void> ScriptedHost::Connect(const base::Context&, const ::p2p::peer::AddrInfo& pi) {
  ConnectScript script;
  {
    std::lock_guard lock(mu_);
    script = connect_;
  }
  base::Result<void> r = script ? script(pi) : std::unexpected(base::Error("no connect scripted"));
  // Counted once answered, so that a count proves the attempt has ended.
  std::lock_guard lock(mu_);
  ++connects_[pi.ID];
  return r;
}

}  // namespace zerla::p2p::testing
