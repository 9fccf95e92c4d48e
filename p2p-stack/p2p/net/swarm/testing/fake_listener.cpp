/*
 * Feeds scripted connections and errors to the swarm through a channel. A test pushes items into a
 * FakeListener, and the swarm's Accept takes them out in turn. FakeListenTransport makes one such
 * listener for each address it doesn't refuse and keeps it in a list under mu_, where the test
 * finds it.
 */
#include "p2p-stack/p2p/net/swarm/testing/fake_listener.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace p2p::swarm::testing {

base::Result<std::shared_ptr<network::CapableConn>> FakeListener::Accept() {
  auto next = accepts_.Pop(base::Background());
  // An outer failure means the channel was closed; the item itself is a Result, so a pushed error
  // comes back through the return below.
  if (!next) return std::unexpected(network::ErrListenerClosed);
  return *next;
}

base::Result<void> FakeListener::Close() {
  // Repeated calls count too, so a test can detect a double close.
  ++closes_;
  accepts_.Close();
  return {};
}

std::vector<std::shared_ptr<FakeListener>> FakeListenTransport::Listeners() const {
  std::lock_guard lock(mu_);
  return listeners_;
}

bool FakeListenTransport::CanDial(const multiaddr::Multiaddr& addr) const {
  if (opts_.canDial) return opts_.canDial(addr);
  // The empty check must come first, since back() needs at least one component.
  return !addr.Empty() && std::ranges::find(opts_.protocols, addr.Components().back().Code()) !=
                              opts_.protocols.end();
}

base::Result<std::shared_ptr<network::CapableConn>> FakeListenTransport::Dial(
    const base::Context&, const multiaddr::Multiaddr& addr, const peer::ID&) {
  return std::unexpected(base::Error(fmt::format("fake transport does not dial {}", addr)));
}

base::Result<std::shared_ptr<network::Listener>> FakeListenTransport::Listen(
    const multiaddr::Multiaddr& addr) {
  // Runs before the refusal check, so refused addresses are reported too, and outside mu_, so the
  // callback may call Listeners.
  if (opts_.onListen) opts_.onListen(addr);
  if (std::ranges::find(opts_.refuse, addr) != opts_.refuse.end()) {
    return std::unexpected(base::Error(fmt::format("fake listen refused: {}", addr)));
  }
  auto l = std::make_shared<FakeListener>(addr);
  std::lock_guard lock(mu_);
  listeners_.push_back(l);
  return l;
}

}  // namespace p2p::swarm::testing
