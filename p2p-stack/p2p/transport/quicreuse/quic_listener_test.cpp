/*
 * Checks which TLS settings a shared listener picks when two protocols are registered on one
 * loopback socket. It calls chooseConfig directly with hand-made hellos, so no client connects.
 * The ServerName of the result tells which registration, or which protocol's own chooser,
 * answered.
 */
#include "p2p-stack/p2p/transport/quicreuse/quic_listener.h"

#include <gtest/gtest.h>

#include "p2p-stack/p2p/transport/quicreuse/config.h"

namespace p2p::quicreuse {
namespace {

namespace hs = ::quic::handshake;

// ServerName is only a label here, by which a case recognises the settings it got back.
hs::TLSConfig Named(std::vector<std::string> protos, std::string name) {
  hs::TLSConfig config;
  config.NextProtos = std::move(protos);
  config.ServerName = std::move(name);
  return config;
}

// The chooser walks the client's offer in its order; a protocol's own chooser has the last word.
TEST(QUICListenerTest, TheClientsFirstRegisteredALPNChoosesTheSettings) {
  // Declared before the pool, which keeps a reference to it, so that it is destroyed after the
  // pool.
  base::ManualClock clock;
  reuse pool({}, {}, defaultListenUDP, defaultSourceIPSelectorFn, clock);
  auto transport = pool.TransportForListen("udp4", *base::Endpoint::FromIP("127.0.0.1", 0));
  ASSERT_TRUE(transport.has_value()) << transport.error().Message();
  // The listener takes over the reference that TransportForListen took, so the test itself does
  // not release one.
  auto ln = quicListener::newQuicListener(*transport, DefaultQUICConfig());
  ASSERT_TRUE(ln.has_value()) << ln.error().Message();
  ASSERT_TRUE((*ln)->Add(Named({"libp2p"}, "libp2p settings"), nullptr, [] {}).has_value());
  hs::TLSConfig h3 = Named({"h3"}, "h3 settings");
  // Answers with another name than the registered "h3 settings", so the second case proves that
  // the chooser's answer replaces them.
  h3.GetConfigForClient = [](hs::ClientHelloInfo&) -> base::Result<std::optional<hs::TLSConfig>> {
    return std::optional(Named({"h3"}, "h3 chooser"));
  };
  ASSERT_TRUE((*ln)->Add(h3, nullptr, [] {}).has_value());

  struct Case {
    std::vector<std::string> offered;
    const char* chosen;
    const char* error;
  };
  // In the second case "x" is skipped and "h3" wins over "libp2p" because the client named it
  // earlier, not because of registration order.
  const Case cases[] = {
      {{"libp2p", "h3"}, "libp2p settings", nullptr},
      {{"x", "h3", "libp2p"}, "h3 chooser", nullptr},
      {{"x", "y"}, nullptr, "no supported protocol found. offered: [x y]"},
      {{}, nullptr, "no supported protocol found. offered: []"},
  };
  for (const Case& c : cases) {
    hs::ClientHelloInfo hello;
    hello.SupportedProtos = c.offered;
    auto got = (*ln)->chooseConfig(hello);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value()) << c.error;
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value() && got->has_value()) << c.chosen;
    EXPECT_EQ((*got)->ServerName, c.chosen);
  }
  EXPECT_TRUE((*ln)->Close().has_value());
}

}  // namespace
}  // namespace p2p::quicreuse
