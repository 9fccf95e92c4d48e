// The relay program: the relay test node (no limits, an hour's reservation) on a QUIC node of
// its own, for the tunnel tests that start it inside a network namespace.
//
//   zerla_test_relay <listen multiaddress> [<flag>...]
//       serves until SIGTERM; prints "relay <peer ID> <listen multiaddress>/p2p/<peer ID>" once
//       it listens. Each flag sets the stream handlers registered under it (test_relay_handlers.h).

#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "p2p-stack/config/testing/node.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/protocol/circuitv2/testing/relay_node.h"
#include "tests/e2e/test_relay_handlers.h"

namespace {

int Fail(std::string_view what) {
  std::fprintf(stderr, "test relay: %.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: zerla_test_relay <listen multiaddress> [flags]");
  // Blocked before any thread starts, so that only the sigwait below takes SIGTERM.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  auto listen = p2p::multiaddr::Multiaddr::Parse(argv[1]);
  if (!listen) return Fail(listen.error().Message());
  p2p::config::Config cfg = p2p::config::testing::PlainConfig({*listen});
  cfg.Transports = {p2p::config::testing::QUICTransport()};
  auto host = cfg.NewNode();
  if (!host) return Fail(host.error().Message());
  int status = 0;
  {
    p2p::circuitv2::testing::RelayNode relay(*host, cfg.PeerKey);
    for (const std::string_view flag : std::vector<std::string_view>(argv + 2, argv + argc)) {
      const e2e::RelayHandlers* found = nullptr;
      for (const auto& handlers : e2e::RegisteredRelayHandlers()) {
        if (handlers.flag == flag) found = &handlers;
      }
      if (!found) return Fail(fmt::format("unknown flag {}", flag));
      if (auto r = found->install(*host); !r) {
        return Fail(fmt::format("{}: {}", flag, r.error().Message()));
      }
    }
    const std::string id = (*host)->ID().String();
    std::printf("relay %s %s/p2p/%s\n", id.c_str(), argv[1], id.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&term, &sig);
  }
  if (auto closed = (*host)->Close(); !closed) status = Fail(closed.error().Message());
  return status;
}
