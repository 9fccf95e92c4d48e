/*
 * Opens TCP listeners and connections whose sockets share ports, so that a dial can leave from a
 * port this process already listens on. Transport::Listen registers a socket opened with the reuse
 * options in the set of its address family, which drops that family's cached dialer; the next dial
 * rebuilds the dialer from the current set. The dialer picks a source address from the
 * destination's class and the route to it, and reuseDial falls back once to a system-chosen port.
 * A listener that had to be opened without the options is never registered, so it is no source for
 * dials.
 */
#include "p2p-stack/p2p/net/reuseport/reuseport.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "base/random.h"
#include "p2p-stack/core/network/net_addr.h"
#include "p2p-stack/log/log.h"
#include "p2p-stack/multiaddr/address_class.h"
#include "p2p-stack/p2p/transport/quicreuse/source_ip_selector.h"

namespace p2p::reuseport {
namespace {

const log::Logger& logger() {
  // Never deleted, so logging still works from code that runs during static destruction.
  static const log::Logger& instance = *new log::Logger("reuseport-transport");
  return instance;
}

base::Error ErrNotTcpIp() { return base::Error("can only dial TCP over IPv4 or IPv6"); }

bool ReadSwitch() {
  const char* raw = std::getenv("LIBP2P_TCP_REUSEPORT");
  if (raw == nullptr) return true;
  std::string value(raw);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Any other text, such as "no" or "off", leaves reuse on.
  if (value == "false" || value == "f" || value == "0") {
    logger().Infof("REUSEPORT disabled (LIBP2P_TCP_REUSEPORT={})", value);
    return false;
  }
  return true;
}

}  // namespace

base::Result<base::Endpoint> TCPEndpoint(const multiaddr::Multiaddr& addr) {
  auto args = net::DialArgs(addr);
  if (!args) return std::unexpected(args.error());
  // UDP addresses are turned away here, before their host and port are parsed.
  if (args->first != "tcp4" && args->first != "tcp6") return std::unexpected(ErrNotTcpIp());
  auto endpoint = net::ParseHostPort(args->second);
  if (!endpoint) {
    return std::unexpected(base::Error(fmt::format("invalid address {}", args->second)));
  }
  return *endpoint;
}

base::Result<std::shared_ptr<net::RawConn>> PlainDial(const base::Context& ctx,
                                                      const multiaddr::Multiaddr& addr) {
  auto remote = TCPEndpoint(addr);
  if (!remote) return std::unexpected(remote.error());
  auto conn = net::DialTcp(ctx, *remote);
  if (!conn) return std::unexpected(conn.error());
  return std::shared_ptr<net::RawConn>(std::move(*conn));
}

base::Result<std::shared_ptr<net::RawListener>> PlainListen(const multiaddr::Multiaddr& addr) {
  auto local = TCPEndpoint(addr);
  if (!local) return std::unexpected(local.error());
  auto l = net::ListenTcp(*local);
  if (!l) return std::unexpected(l.error());
  return std::shared_ptr<net::RawListener>(std::move(*l));
}

namespace {

// The routing table's preferred source address towards `dst`; nullopt when the look-up fails.
std::optional<base::Endpoint> PreferredSource(const base::Endpoint& dst) {
  // Either failure becomes nullopt, which DialContext treats as "no specific listener matches"
  // instead of failing the dial.
  auto selector = quicreuse::defaultSourceIPSelectorFn();
  if (!selector) return std::nullopt;
  auto source = (*selector)->PreferredSourceIPForDestination(dst);
  if (!source) return std::nullopt;
  return *source;
}

bool SameIP(const base::Endpoint& a, const base::Endpoint& b) {
  base::Endpoint a0 = a;
  base::Endpoint b0 = b;
  a0.SetPort(0);
  b0.SetPort(0);
  return a0 == b0;
}

bool IsLoopback(const base::Endpoint& e) {
  const auto ip = e.IPBytes();
  if (e.Family() == AF_INET) return ip[0] == 127;
  static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(ip.begin(), ip.end(), std::begin(kLoopback6));
}

bool IsUnspecified(const base::Endpoint& e) {
  const auto ip = e.IPBytes();
  return std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
}

// `from` must not be empty, which the callers check first. The result refers into the vector and
// lives only as long as the dialer that owns it.
const base::Endpoint& PickRandom(const std::vector<base::Endpoint>& from) {
  return from[base::PseudoRandomSource().Uint64n(from.size())];
}

// Dials from a listener's address; a retryable failure is tried once more from a port of the
// system's choosing.
base::Result<std::shared_ptr<net::TcpConn>> reuseDial(const base::Context& ctx,
                                                      const base::Endpoint& local,
                                                      const base::Endpoint& remote) {
  auto conn = net::DialTcp(ctx, remote, local, Control);
  if (conn) return conn;
  // An ended context gets its first error back: a second attempt would have no time to run in.
  if (!reuseErrShouldRetry(conn.error()) || ctx.IsDone()) return conn;
  logger().Debugf("failed to reuse port, will try again with a random port: {}",
                  conn.error().Message());
  return net::DialTcp(ctx, remote);
}

}  // namespace

bool ReuseportIsAvailable() {
  // Static initialisation runs ReadSwitch once even when first calls race, so later changes to the
  // environment have no effect and the "disabled" line is logged at most once.
  static const bool available = ReadSwitch();
  return available;
}

base::Result<void> Control(int fd) {
  const int on = 1;
  // The || stops at the first failing call, so errno below still belongs to that call.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return std::unexpected(base::Errno(errno));
  }
  return {};
}

bool reuseErrShouldRetry(const base::Error& err) {
  // Comes before the number checks, so a time-out is final in whatever form it arrives, ETIMEDOUT
  // or a context deadline.
  if (err.IsTimeout()) return false;
  const auto* sys = err.As<base::SysError>();
  // Only the error's own payload: a wrapped number is "any other error".
  if (sys != nullptr && err.Causes().empty()) {
    if (sys->code == EADDRINUSE || sys->code == EADDRNOTAVAIL) return true;
    // The peer has answered, and another source port would not change the answer.
    if (sys->code == ECONNREFUSED) return false;
  }
  return true;
}

dialer dialer::New(const std::vector<base::Endpoint>& listeners) {
  dialer d;
  for (const base::Endpoint& e : listeners) {
    if (IsLoopback(e)) {
      d.loopback.push_back(e);
    } else if (IsUnspecified(e)) {
      d.unspecified.push_back(e);
    } else {
      d.specific.push_back(e);
    }
  }
  return d;
}

base::Result<std::shared_ptr<net::TcpConn>> dialer::DialContext(
    const base::Context& ctx, const base::Endpoint& remote) const {
  // With only unspecified listeners, or none, the address class is not checked and the dial is
  // left to the system.
  if (!specific.empty() || !loopback.empty()) {
    const bool loopback_dst = IsLoopback(remote);
    if (!loopback_dst && !multiaddr::IsGlobalUnicastIP(remote.IPBytes())) {
      return std::unexpected(base::Error(fmt::format("undialable IP: {}", remote.IPString())));
    }
    if (!specific.empty()) {
      // A specific listener serves only if its IP is the one the routing table would choose for
      // `remote`; otherwise the dial would leave with a source address that does not fit the
      // route. The first listener with that IP wins.
      if (auto source = PreferredSource(remote)) {
        for (const base::Endpoint& l : specific) {
          if (SameIP(l, *source)) return reuseDial(ctx, l, remote);
        }
      }
    }
    if (!loopback.empty() && loopback_dst) return reuseDial(ctx, PickRandom(loopback), remote);
  }
  // Reached as well when specific or loopback listeners exist but none fits; a socket on the
  // wildcard address suits any destination of its family.
  if (!unspecified.empty()) return reuseDial(ctx, PickRandom(unspecified), remote);
  return net::DialTcp(ctx, remote);
}

void network::add(listener* l) {
  std::unique_lock lock(mu_);
  if (!listeners_) listeners_.emplace();
  listeners_->insert(l);
  // The cached dialer is a snapshot of the set and is now stale. Dials already holding it keep
  // their own reference and finish with the old snapshot.
  dialer_.reset();
}

void network::remove(listener* l) {
  std::unique_lock lock(mu_);
  // Erasing a pointer that is not in the set does nothing, so a repeated removal is harmless.
  if (listeners_) listeners_->erase(l);
  dialer_.reset();
}

std::shared_ptr<const dialer> network::getDialer() {
  {
    std::shared_lock lock(mu_);
    if (dialer_) return dialer_;
  }
  std::unique_lock lock(mu_);
  // Checked again because another thread may have built the dialer between the two locks. The set
  // is read under the exclusive lock, so the listener pointers cannot be removed while they are
  // being followed.
  if (!dialer_) {
    std::vector<base::Endpoint> addrs;
    if (listeners_) {
      for (const listener* l : *listeners_) addrs.push_back(l->LocalEndpoint());
    }
    dialer_ = std::make_shared<const dialer>(dialer::New(addrs));
  }
  return dialer_;
}

Transport::Transport() : v4_(std::make_shared<network>()), v6_(std::make_shared<network>()) {}

void Transport::SetListenControl(net::SocketControl control) {
  listen_control_ = std::move(control);
}

base::Result<std::shared_ptr<net::RawListener>> Transport::Listen(
    const multiaddr::Multiaddr& addr) {
  auto local = TCPEndpoint(addr);
  if (!local) return std::unexpected(local.error());
  auto reused = net::ListenTcp(*local, listen_control_);
  // The reuse error is dropped; the caller sees an error only if the plain listen fails too, and
  // then it is that one.
  if (!reused) {
    auto plain = net::ListenTcp(*local);
    if (!plain) return std::unexpected(plain.error());
    return std::shared_ptr<net::RawListener>(std::move(*plain));
  }
  const std::shared_ptr<network>& family = local->Family() == AF_INET ? v4_ : v6_;
  // The listener shares ownership of its family, so Close can still unregister after the Transport
  // is gone. The set holds only the raw pointer and does not keep the listener alive.
  auto l = std::make_shared<listener>(std::move(*reused), family);
  family->add(l.get());
  return std::shared_ptr<net::RawListener>(std::move(l));
}

base::Result<std::shared_ptr<net::RawConn>> Transport::DialContext(
    const base::Context& ctx, const multiaddr::Multiaddr& addr) {
  auto remote = TCPEndpoint(addr);
  if (!remote) return std::unexpected(remote.error());
  const std::shared_ptr<network>& family = remote->Family() == AF_INET ? v4_ : v6_;
  // The temporary shared_ptr keeps the dialer, and any endpoint reference taken from it, alive
  // until the dial returns, even if a listener is added or removed meanwhile.
  auto conn = family->getDialer()->DialContext(ctx, *remote);
  if (!conn) return std::unexpected(conn.error());
  return std::shared_ptr<net::RawConn>(std::move(*conn));
}

base::Result<std::shared_ptr<net::RawConn>> Transport::Dial(const multiaddr::Multiaddr& addr) {
  return DialContext(base::Background(), addr);
}

listener::listener(std::shared_ptr<net::TcpListener> inner, std::shared_ptr<network> family)
    : inner_(std::move(inner)), family_(std::move(family)) {}

base::Result<void> listener::Close() {
  // Unregistering first means that dialers built from here on do not offer the port of a socket
  // about to close.
  family_->remove(this);
  return inner_->Close();
}

}  // namespace p2p::reuseport
