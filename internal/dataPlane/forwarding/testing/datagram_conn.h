#pragma once

// A datagram-capable connection that takes datagrams up to a limit and counts them (and the
// receive attempts and closes), and a network that answers a fixed list of connections and
// counts ClosePeer, for the datagram sender and receiver and the leave.

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/select.h"
#include "base/sync.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"

namespace zerla::forwarding::testing {

class LimitedDatagramConn final : public p2p::network::DatagramCapableConn {
 public:
  // With `receives_wait`, a receive waits for its context to end, as one on a quiet connection.
  explicit LimitedDatagramConn(int limit, bool receives_wait = false)
      : limit_(limit), receives_wait_(receives_wait) {}

  base::Result<void> Close() override {
    closes_.fetch_add(1);
    return {};
  }
  base::Result<void> CloseWithError(p2p::network::ConnErrorCode) override { return {}; }
  p2p::network::ConnectionState ConnState() const override { return {}; }
  std::vector<std::shared_ptr<p2p::network::Stream>> GetStreams() const override { return {}; }
  std::string ID() const override { return "datagrams"; }
  bool IsClosed() const override { return false; }
  p2p::multiaddr::Multiaddr LocalMultiaddr() const override { return {}; }
  p2p::peer::ID LocalPeer() const override { return {}; }
  base::Result<std::shared_ptr<p2p::network::Stream>> NewStream(const base::Context&) override {
    return std::unexpected(base::Error("no streams"));
  }
  p2p::multiaddr::Multiaddr RemoteMultiaddr() const override { return {}; }
  p2p::peer::ID RemotePeer() const override { return {}; }
  p2p::crypto::PubKeyPtr RemotePublicKey() const override { return nullptr; }
  std::shared_ptr<p2p::network::ConnScope> Scope() const override { return nullptr; }
  p2p::network::ConnStats Stat() const override { return {}; }

  int MaxDatagramSize() const override { return limit_; }
  base::Result<base::Bytes> ReceiveDatagram(const base::Context& ctx) override {
    receives_.fetch_add(1);
    if (receives_wait_) base::Select(ctx).Wait();
    return std::unexpected(base::Error("not read here"));
  }
  base::Result<void> SendDatagram(base::ByteSpan payload) override {
    if (payload.size() > static_cast<size_t>(limit_)) {
      return std::unexpected(base::Error("datagram too large"));
    }
    sent_.fetch_add(1);
    return {};
  }
  base::Result<void> SetDatagramReadDeadline(std::optional<base::Time>) override { return {}; }

  [[nodiscard]] int Sent() const { return sent_.load(); }
  [[nodiscard]] int Receives() const { return receives_.load(); }
  [[nodiscard]] int Closes() const { return closes_.load(); }

 private:
  const int limit_;
  const bool receives_wait_;
  std::atomic<int> sent_{0};
  std::atomic<int> receives_{0};
  std::atomic<int> closes_{0};
};

class ConnsNetwork final : public p2p::connmgr::testing::NoNetwork {
 public:
  std::vector<std::shared_ptr<p2p::network::Conn>> ConnsToPeer(
      const p2p::peer::ID&) const override {
    lookups_.fetch_add(1);
    std::lock_guard lock(mu_);
    return conns_;
  }
  // ConnsToPeer calls so far.
  [[nodiscard]] int Lookups() const { return lookups_.load(); }
  // The connections every peer has from now on.
  void SetConns(std::vector<std::shared_ptr<p2p::network::Conn>> conns) {
    std::lock_guard lock(mu_);
    conns_ = std::move(conns);
  }
  base::Result<void> ClosePeer(const p2p::peer::ID&) override {
    closed_peers_.fetch_add(1);
    return {};
  }
  [[nodiscard]] int ClosedPeers() const { return closed_peers_.load(); }

 private:
  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<p2p::network::Conn>> conns_;
  std::atomic<int> closed_peers_{0};
  mutable std::atomic<int> lookups_{0};
};

}  // namespace zerla::forwarding::testing
