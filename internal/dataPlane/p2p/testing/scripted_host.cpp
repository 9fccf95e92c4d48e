/*
 * Plays a host and its network for tests: connects, dials and new streams are answered by scripts
 * the test sets, and fail with an error when there is none. The network keeps a list of fake
 * connections, which AddConn fills and which lookups and dials read. The host copies a script out
 * under its lock and runs it after release, so the script may call back into the host.
 */
#include "internal/dataPlane/p2p/testing/scripted_host.h"

#include <mutex>

#include "p2p-stack/core/peer/testing/node_key.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/peerstore.h"

namespace zerla::p2p::testing {

std::shared_ptr<FakeConn> ScriptedNetwork::AddConn(const ::p2p::peer::ID& p, const char* addr,
                                                   base::WallTime opened,
                                                   ::p2p::network::Direction direction) {
  // addr has to be a valid multiaddress, since value() is called on the parse result without a
  // check.
  auto conn = std::make_shared<FakeConn>(
      p, ::p2p::multiaddr::Multiaddr::Parse(addr).value(),
      ::p2p::connmgr::testing::FakeConnOptions{.direction = direction, .opened = opened}, nullptr,
      *this);
  std::lock_guard lock(mu_);
  conns_.push_back(conn);
  return conn;
}

std::vector<std::shared_ptr<::p2p::network::Conn>> ScriptedNetwork::ConnsToPeer(
    const ::p2p::peer::ID& p) const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<::p2p::network::Conn>> out;
  for (const auto& c : conns_) {
    // Closed connections stay in the list and are filtered out here; the rest keep the order in
    // which they were added.
    if (c->RemotePeer() == p && !c->IsClosed()) out.push_back(c);
  }
  return out;
}

base::Result<std::shared_ptr<::p2p::network::Conn>> ScriptedNetwork::DialPeer(
    const base::Context& ctx, const ::p2p::peer::ID& p) {
  // Counted before the outcome is known, so failed and unscripted dials count too.
  ++dials_;
  if (!dial_) return std::unexpected(base::Error("no dial scripted"));
  // The script reports only success or failure. To make a dial succeed, an open connection to p
  // must be in the list by the time it returns, for instance through AddConn.
  if (auto r = dial_(ctx); !r) return std::unexpected(r.error());
  auto conns = ConnsToPeer(p);
  if (conns.empty()) return std::unexpected(base::Error("dial left no connection"));
  // The last one added wins: with two open connections to p, the dial returns the newer.
  return conns.back();
}

ScriptedHost::ScriptedHost()
    : id_(::p2p::peer::testing::NewNodeKey().id),
      peerstore_(::p2p::pstoremem::NewPeerstore({}).value()) {}

void ScriptedHost::ScriptConnect(ConnectScript script) {
  std::lock_guard lock(mu_);
  // Replaces the earlier script; a Connect already under way goes on with the copy it took.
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
    // The inner scope releases the lock before the script runs, and the lock is taken again only
    // to count.
    std::lock_guard lock(mu_);
    script = connect_;
  }
  base::Result<void> r = script ? script(pi) : std::unexpected(base::Error("no connect scripted"));
  // Counted once answered, so that a count proves the attempt has ended.
  std::lock_guard lock(mu_);
  // A peer's first attempt starts from zero, and failed attempts are counted as well.
  ++connects_[pi.ID];
  return r;
}

void ScriptedHost::ScriptNewStream(StreamScript script) {
  std::lock_guard lock(mu_);
  new_stream_ = std::move(script);
}

void ScriptedHost::SetAddrs(std::vector<::p2p::multiaddr::Multiaddr> addrs) {
  std::lock_guard lock(mu_);
  addrs_ = std::move(addrs);
}

::p2p::network::StreamHandler ScriptedHost::Handler(const ::p2p::protocol::ID& proto) const {
  std::lock_guard lock(mu_);
  auto it = handlers_.find(proto);
  // Null when no handler is registered for the protocol, so callers must check before calling it.
  return it == handlers_.end() ? nullptr : it->second;
}

std::vector<::p2p::multiaddr::Multiaddr> ScriptedHost::Addrs() const {
  std::lock_guard lock(mu_);
  return addrs_;
}

base::Result<std::shared_ptr<::p2p::network::Stream>> ScriptedHost::NewStream(
    const base::Context&, const ::p2p::peer::ID& p, const ::p2p::protocol::IDs& protos) {
  StreamScript script;
  {
    std::lock_guard lock(mu_);
    // Copied for the same reason as in Connect: the script runs without the lock.
    script = new_stream_;
  }
  // With no script the host answers as if the peer spoke none of the protocols.
  if (!script) return std::unexpected(base::Error("protocols not supported"));
  return script(p, protos);
}

void ScriptedHost::SetStreamHandler(const ::p2p::protocol::ID& proto,
                                    ::p2p::network::StreamHandler handler) {
  std::lock_guard lock(mu_);
  // A second registration for the same protocol replaces the first.
  handlers_[proto] = std::move(handler);
}

}  // namespace zerla::p2p::testing
