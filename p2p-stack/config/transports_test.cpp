/*
 * Checks key derivation and the choice of secure channels. The HKDF primitive is first held to a
 * published vector, then the two QUIC keys to fixed values, so a failure shows whether the
 * primitive or its use has changed. The ordering tests call orderSecurity directly with fakes, and
 * the last test connects two real nodes over loopback to see which channel they agree on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "p2p-stack/config/config.h"
#include "p2p-stack/config/host.h"
#include "p2p-stack/config/testing/node.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/sec/insecure/insecure.h"
#include "quic/hkdf.h"

namespace p2p::config {
namespace {

using ::testing::ElementsAre;

std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Reads two digits at a time and drops an unpaired last one: "0a0b" gives the bytes 10 and 11, and
// "0a0" gives 10 alone.
base::Bytes FromHex(std::string_view hex) {
  base::Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(HkdfTest, Rfc5869CaseOneThroughThePublicHeader) {
  const base::Bytes ikm(22, 0x0b);
  const base::Bytes salt = FromHex("000102030405060708090a0b0c");
  const base::Bytes info = FromHex("f0f1f2f3f4f5f6f7f8f9");
  // At 42 bytes the output is longer than one SHA-256 block of 32, so the vector also covers the
  // second expansion round, which the 32-byte QUIC keys never reach.
  std::array<uint8_t, 42> okm{};
  ::quic::Hkdf(::quic::Hash::kSHA256, ikm, salt, info, okm);
  EXPECT_EQ(Hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// The keys a fixed identity key derives: restarts must see the same ones, or peers' tokens and
// stateless resets of an earlier run stop working.
TEST(QuicKeysTest, OneIdentityKeyAlwaysGivesTheSameTwoDistinctKeys) {
  // The random source is replaced by a counter giving 0, 1, 2 and so on, which makes the identity
  // key the same in every run.
  auto fixed = crypto::GenerateEd25519Key([](std::span<uint8_t> out) -> base::Result<void> {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
    return {};
  });
  ASSERT_TRUE(fixed.has_value());
  auto reset = PrivKeyToStatelessResetKey(*fixed->priv);
  auto token = PrivKeyToTokenGeneratorKey(*fixed->priv);
  ASSERT_TRUE(reset.has_value());
  ASSERT_TRUE(token.has_value());
  // Pinned values: a change to a label, the hash or the raw key form shows up here. Updating them
  // to make the test pass means accepting new keys for existing nodes.
  EXPECT_EQ(Hex(*reset), "d97ceb20dcc028ed703594fe71fbde10a6b69451424c8466497b3065ddbacd47");
  EXPECT_EQ(Hex(*token), "a718250b86f920b1ccb59ab714b5e24535a06b1c2f304f0ee40003320b23520b");
  EXPECT_NE(*reset, *token);
}

// Carries an ID and nothing else of use, since orderSecurity compares IDs and never opens a
// connection. Both handshakes return an error, so an accidental use would be noticed.
class FakeSecurity final : public network::SecureTransport {
 public:
  explicit FakeSecurity(protocol::ID id) : id_(std::move(id)) {}
  protocol::ID ID() const override { return id_; }
  base::Result<std::shared_ptr<network::SecureConn>> SecureInbound(
      const base::Context&, std::shared_ptr<network::RawConn>, const peer::ID&) override {
    return std::unexpected(base::Error("unused"));
  }
  base::Result<std::shared_ptr<network::SecureConn>> SecureOutbound(
      const base::Context&, std::shared_ptr<network::RawConn>, const peer::ID&) override {
    return std::unexpected(base::Error("unused"));
  }

 private:
  protocol::ID id_;
};

TEST(SecurityOrderTest, ConfiguredOrderWinsWhateverTheGroupOrder) {
  const std::vector<Security> configured = {{.ID = "/tls/1.0.0", .Constructor = {}},
                                            {.ID = "/noise", .Constructor = {}}};
  auto tls = std::make_shared<FakeSecurity>("/tls/1.0.0");
  auto noise = std::make_shared<FakeSecurity>("/noise");
  // Feeds both possible orders of the group; one order alone could pass by coincidence even if the
  // function just copied its input.
  for (const auto& group : {std::vector<std::shared_ptr<network::SecureTransport>>{tls, noise},
                            std::vector<std::shared_ptr<network::SecureTransport>>{noise, tls}}) {
    auto ordered = orderSecurity(configured, group);
    ASSERT_TRUE(ordered.has_value());
    std::vector<protocol::ID> ids;
    for (const auto& t : *ordered) ids.push_back(t->ID());
    EXPECT_THAT(ids, ElementsAre("/tls/1.0.0", "/noise"));
  }
  // One transport against two configured entries must be refused, not returned as a list without
  // TLS.
  auto short_group = orderSecurity(configured, {noise});
  ASSERT_FALSE(short_group.has_value());
  EXPECT_EQ(short_group.error().Message(), "inconsistent length for security transports");
}

// With Insecure the secure-channel list is ignored: two such nodes agree on plaintext alone.
TEST(SecurityOrderTest, InsecureNodesOfferOnlyPlaintext) {
  // Port 0 lets the system choose a free port, so the dialer has to take the real address from
  // ListenAddresses. A TCP address is used because the upgrader's secure channel is negotiated
  // there, whereas QUIC brings its own.
  Config listen_cfg =
      testing::PlainConfig({multiaddr::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value()});
  listen_cfg.Insecure = true;
  auto listener = listen_cfg.NewNode();
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  Config dial_cfg = testing::PlainConfig({});
  dial_cfg.Insecure = true;
  // The listener keeps its TLS and Noise entries while the dialer has none, so the connection can
  // succeed only if both lists are ignored.
  dial_cfg.SecurityTransports.clear();
  auto dialer = dial_cfg.NewNode();
  ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(20));
  ASSERT_TRUE((*dialer)
                  ->Connect(ctx, {.ID = (*listener)->ID(),
                                  .Addrs = (*listener)->Network()->ListenAddresses()})
                  .has_value());
  auto conns = (*dialer)->Network()->ConnsToPeer((*listener)->ID());
  // Stops the test before conns[0] would read from an empty list.
  ASSERT_FALSE(conns.empty());
  EXPECT_EQ(conns[0]->ConnState().Security, insecure::kID);
  EXPECT_TRUE((*dialer)->Close().has_value());
  EXPECT_TRUE((*listener)->Close().has_value());
}

}  // namespace
}  // namespace p2p::config
