#pragma once

// A QUIC socket layer in memory for transport tests: dials succeed with the connection the test
// prepared once the TLS check of the dial accepts the peer's certificate; listeners hand out the
// connections the test pushes after it ran the listener's TLS check for them.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "base/endpoint.h"
#include "base/sync.h"
#include "p2p-stack/p2p/security/tls/crypto.h"
#include "p2p-stack/p2p/transport/quic/testing/fake_quic_conn.h"
#include "p2p-stack/p2p/transport/quicreuse/socket_layer.h"

namespace p2p::quic::testing {

// Runs what a server handshake runs of `tls` for a client that presents `certs`.
[[nodiscard]] base::Result<void> ServerHandshake(const ::quic::handshake::TLSConfig& tls,
                                                 const std::vector<base::Bytes>& certs);

class FakeQUICListener final : public quicreuse::QUICListener {
 public:
  FakeQUICListener(base::Endpoint addr, std::vector<multiaddr::Multiaddr> addrs)
      : addr_(addr), addrs_(std::move(addrs)) {}

  // Waits for a pushed connection; "listener closed" once closed.
  base::Result<std::shared_ptr<::quic::Connection>> Accept(const base::Context& ctx) override;
  base::Endpoint Addr() const override { return addr_; }
  std::vector<multiaddr::Multiaddr> Multiaddrs() const override { return addrs_; }
  base::Result<void> Close() override;

  void Push(std::shared_ptr<::quic::Connection> c) { (void)queue_.TryPush(std::move(c)); }
  [[nodiscard]] int closeCalls() const { return closeCalls_; }

 private:
  const base::Endpoint addr_;
  const std::vector<multiaddr::Multiaddr> addrs_;
  base::Chan<std::shared_ptr<::quic::Connection>> queue_{16};
  std::atomic<int> closeCalls_ = 0;
};

class FakeConnManager final : public quicreuse::SocketLayer {
 public:
  base::Result<std::shared_ptr<quicreuse::QUICListener>> ListenQUICAndAssociate(
      const void* association, const multiaddr::Multiaddr& addr,
      const ::quic::handshake::TLSConfig& tls, quicreuse::AllowWindowIncreaseFunc allow) override;
  base::Result<std::shared_ptr<::quic::Connection>> DialQUIC(
      const base::Context& ctx, const multiaddr::Multiaddr& raddr,
      const ::quic::handshake::TLSConfig& tls, quicreuse::AllowWindowIncreaseFunc allow) override;

  // The next dial reaches a peer presenting `certs` over `c`.
  void PrepareDial(std::shared_ptr<FakeQUICConnection> c, std::vector<base::Bytes> certs);

  struct Record {
    int dials = 0;
    int listens = 0;
    const void* association = nullptr;
    std::optional<::quic::handshake::TLSConfig> tls;
    quicreuse::AllowWindowIncreaseFunc allow;
    std::shared_ptr<FakeQUICListener> listener;
  };
  [[nodiscard]] Record record() const;

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<FakeQUICConnection> next_;
  std::vector<base::Bytes> certs_;
  Record record_;
};

}  // namespace p2p::quic::testing
