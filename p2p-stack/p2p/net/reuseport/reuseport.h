#pragma once

// Port reuse: listening TCP sockets carry address and port reuse, and dials leave from the port
// of a suitable listening socket of their family, so that peers see the port this node listens
// on. Each Transport keeps its own listener sets; dials of one never leave from another's
// listeners.
// Threading: every member may run on any thread at once; each family's state has its own
// reader-writer lock, held only around set changes and the dialer cache.

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/context.h"
#include "base/endpoint.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "p2p-stack/core/network/tcp_conn.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::reuseport {

namespace net = ::p2p::network;

// The process-wide switch: on unless LIBP2P_TCP_REUSEPORT, read once, says "false", "f" or "0"
// (in any case).
[[nodiscard]] bool ReuseportIsAvailable();

// The endpoint of an /ip4 or /ip6 TCP address; "can only dial TCP over IPv4 or IPv6" for any
// other.
[[nodiscard]] base::Result<base::Endpoint> TCPEndpoint(const multiaddr::Multiaddr& addr);

// A plain TCP connection to an /ip4 or /ip6 TCP address, from a port of the system's choosing.
[[nodiscard]] base::Result<std::shared_ptr<net::RawConn>> PlainDial(
    const base::Context& ctx, const multiaddr::Multiaddr& addr);
// A plain TCP listen, without the reuse options: never a dial source.
[[nodiscard]] base::Result<std::shared_ptr<net::RawListener>> PlainListen(
    const multiaddr::Multiaddr& addr);

// SO_REUSEADDR, then SO_REUSEPORT, on a socket that is not bound yet.
[[nodiscard]] base::Result<void> Control(int fd);

// Whether a dial from a listener's port is worth one more try from a port of the system's
// choosing: not for a time-out or a refused connection, yes for the local address being taken
// and for anything else. Only an error that is the bare system error counts by its number.
[[nodiscard]] bool reuseErrShouldRetry(const base::Error& err);

// The local addresses a dial of one family may leave from, sorted by the listener's IP.
struct dialer {
  std::vector<base::Endpoint> specific;
  std::vector<base::Endpoint> loopback;
  std::vector<base::Endpoint> unspecified;

  [[nodiscard]] static dialer New(const std::vector<base::Endpoint>& listeners);
  // Picks the local address for `remote` and connects; a plain dial when no listener fits.
  [[nodiscard]] base::Result<std::shared_ptr<net::TcpConn>> DialContext(
      const base::Context& ctx, const base::Endpoint& remote) const;
};

class listener;

// One address family's registered listeners and the dialer built from them.
class network {
 public:
  void add(listener* l);
  void remove(listener* l);
  [[nodiscard]] std::shared_ptr<const dialer> getDialer();

 private:
  base::RWMutex mu_;
  std::optional<std::set<listener*>> listeners_;
  std::shared_ptr<const dialer> dialer_;
};

class Transport {
 public:
  Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Listens with the reuse options, falling back to a plain listen (never a dial source) when
  // they or the listen fail. Only /ip4 and /ip6 TCP addresses.
  [[nodiscard]] base::Result<std::shared_ptr<net::RawListener>> Listen(
      const multiaddr::Multiaddr& addr);
  [[nodiscard]] base::Result<std::shared_ptr<net::RawConn>> DialContext(
      const base::Context& ctx, const multiaddr::Multiaddr& addr);
  [[nodiscard]] base::Result<std::shared_ptr<net::RawConn>> Dial(const multiaddr::Multiaddr& addr);

  // Replaces the options set on sockets before a reuse listen (Control by default).
  void SetListenControl(net::SocketControl control);

 private:
  std::shared_ptr<network> v4_;
  std::shared_ptr<network> v6_;
  net::SocketControl listen_control_ = Control;
};

// A registered listener; Close takes it out of its family's set before closing the socket.
class listener final : public net::RawListener {
 public:
  listener(std::shared_ptr<net::TcpListener> inner, std::shared_ptr<network> family);
  [[nodiscard]] base::Result<std::shared_ptr<net::RawConn>> Accept() override {
    return inner_->Accept();
  }
  [[nodiscard]] net::NetAddr Addr() const override { return inner_->Addr(); }
  base::Result<void> Close() override;
  [[nodiscard]] const base::Endpoint& LocalEndpoint() const { return inner_->LocalEndpoint(); }

 private:
  const std::shared_ptr<net::TcpListener> inner_;
  const std::shared_ptr<network> family_;
};

}  // namespace p2p::reuseport
