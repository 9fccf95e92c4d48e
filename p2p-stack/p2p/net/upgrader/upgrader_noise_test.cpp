/*
 * Upgrades both ends of a loopback TCP connection with the Noise channel and yamux, then checks
 * the reported protocols, the peer IDs and data on streams opened from either end. The one test
 * body runs twice, with yamux chosen inside the handshake and by multistream-select after it, and
 * expects the same connection apart from the early negotiation flag.
 */
#include <gtest/gtest.h>

#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/p2p/muxer/yamux/transport.h"
#include "p2p-stack/p2p/net/upgrader/testing/plaintext_transport.h"
#include "p2p-stack/p2p/net/upgrader/testing/tcp.h"
#include "p2p-stack/p2p/net/upgrader/upgrader.h"
#include "p2p-stack/p2p/security/noise/transport.h"

namespace p2p::upgrader {
namespace {

using network::Direction;

struct Node {
  peer::ID id;
  std::shared_ptr<upgrader> up;
};

// A node with the Noise channel ("/noise") and yamux; `early` offers yamux inside the handshake.
Node NewNode(bool early) {
  // The ID is derived from the same key that Noise uses, so the ID the client expects can match
  // what the server proves in the handshake.
  auto pair = crypto::GenerateEd25519Key(crypto::SecureRandom).value();
  auto id = peer::IDFromPrivateKey(*pair.priv).value();
  protocol::IDs offered;
  // An empty offer leaves the multiplexer to multistream-select once the channel is secured.
  if (early) offered.push_back(yamux::kID);
  auto secure = noise::New(noise::kID, pair.priv, offered).value();
  auto up = New({secure}, {{yamux::kID, yamux::DefaultTransport()}}, std::nullopt, nullptr, nullptr)
                .value();
  return {id, up};
}

class UpgraderNoiseTest : public ::testing::TestWithParam<bool> {};

TEST_P(UpgraderNoiseTest, SecuredAndMultiplexedOverTcp) {
  const bool early = GetParam();
  testing::NullTransport transport;
  Node server = NewNode(early);
  Node client = NewNode(early);
  auto raw_listener = testing::ListenTcp().value();
  auto listener = server.up->UpgradeListener(transport, raw_listener);
  // The listener upgrades its end in the background, so this call can finish before the same
  // thread reaches Accept.
  auto out = client.up->Upgrade(base::Background(), transport,
                                testing::DialTcp(raw_listener->Addr()).value(),
                                Direction::DirOutbound, server.id, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error();
  auto in = listener->Accept();
  ASSERT_TRUE(in.has_value()) << in.error();

  for (auto* conn : {out->get(), in->get()}) {
    auto state = conn->ConnState();
    EXPECT_EQ(state.Transport, "tcp");
    EXPECT_EQ(state.Security, noise::kID);
    EXPECT_EQ(state.StreamMultiplexer, yamux::kID);
    EXPECT_EQ(state.UsedEarlyMuxerNegotiation, early);
  }
  EXPECT_EQ((*out)->RemotePeer(), server.id);
  EXPECT_EQ((*in)->RemotePeer(), client.id);

  // Each end opens a stream once, as the client and server sides of a session take different
  // roles.
  for (auto [from, to] : {std::pair{out->get(), in->get()}, std::pair{in->get(), out->get()}}) {
    auto s = from->OpenStream(base::Background());
    ASSERT_TRUE(s.has_value()) << s.error();
    base::Bytes hello = {'n', 'o', 'i', 's', 'e'};
    ASSERT_TRUE((*s)->Write(hello).has_value());
    auto r = to->AcceptStream();
    ASSERT_TRUE(r.has_value()) << r.error();
    base::Bytes got(hello.size());
    size_t n = 0;
    // A read may return fewer bytes than asked for, so the loop collects until all five are there.
    while (n < got.size()) {
      auto k = (*r)->Read(std::span(got).subspan(n));
      ASSERT_TRUE(k.has_value()) << k.error();
      n += *k;
    }
    EXPECT_EQ(got, hello);
    // One byte back on the same stream shows that it carries data both ways.
    ASSERT_TRUE((*r)->Write(std::span(hello).first(1)).has_value());
    base::Bytes back(1);
    ASSERT_EQ((*s)->Read(back).value_or(0), 1u);
  }
  EXPECT_TRUE((*out)->Close().has_value());
  EXPECT_TRUE(listener->Close().has_value());
}

// Bool() yields false and true; the name generator turns them into readable test names.
INSTANTIATE_TEST_SUITE_P(Muxer, UpgraderNoiseTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? "ChosenInHandshake" : "NegotiatedByMultistream";
});

}  // namespace
}  // namespace p2p::upgrader
