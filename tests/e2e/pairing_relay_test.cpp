// The pairing relay over loopback QUIC: two nodes send it their exchange data and each gets the
// other's address as the relay saw it, in the form the node's own decoder reads.

#include "tests/e2e/pairing_relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/full_io.h"
#include "base/sync.h"
#include "base/testing/eventually.h"
#include "internal/dataPlane/p2p/address_exchange.h"
#include "internal/dataPlane/p2p/address_exchange_data.h"
#include "p2p-stack/config/testing/node.h"
#include "p2p-stack/core/peer/addr_info.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using zerla::p2p::kAddressExchangeProtocol;

std::string ReadToEnd(::p2p::network::Stream& s) {
  std::string data;
  std::array<uint8_t, 4096> buf;
  for (;;) {
    auto n = s.Read(buf);
    if (!n || *n == 0) return data;
    data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// A node that keeps every address update it is sent.
struct Node {
  std::shared_ptr<::p2p::host::Host> host;
  std::shared_ptr<base::Chan<std::string>> updates = std::make_shared<base::Chan<std::string>>(8);
};

class PairingRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = NewHost();
    ASSERT_NE(relay_, nullptr);
    pairing_ = std::make_unique<PairingRelay>(relay_, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    for (Node& node : nodes_) {
      node.host = NewHost();
      ASSERT_NE(node.host, nullptr);
      node.host->SetStreamHandler(
          kAddressExchangeProtocol,
          [updates = node.updates](std::shared_ptr<::p2p::network::Stream> s) {
            (void)updates->TryPush(ReadToEnd(*s));
            (void)s->Close();
          });
      auto connected =
          node.host->Connect(base::Background(), {.ID = relay_->ID(), .Addrs = relay_->Addrs()});
      ASSERT_TRUE(connected.has_value()) << connected.error().Message();
    }
  }
  void TearDown() override {
    pairing_.reset();
    for (Node& node : nodes_) {
      if (node.host) (void)node.host->Close();
    }
    if (relay_) (void)relay_->Close();
  }

  static std::shared_ptr<::p2p::host::Host> NewHost() {
    auto cfg = ::p2p::config::testing::PlainConfig(
        {*::p2p::multiaddr::Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1")});
    cfg.Transports = {::p2p::config::testing::QUICTransport()};
    auto host = cfg.NewNode();
    EXPECT_TRUE(host.has_value()) << host.error().Message();
    return host ? *host : nullptr;
  }

  // Sends `text` to the relay as node `i` does its exchange data.
  void SendRaw(int i, const std::string& text) {
    auto s =
        nodes_[i].host->NewStream(base::Background(), relay_->ID(), {kAddressExchangeProtocol});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    (void)base::WriteFull(
        **s, base::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    (void)(*s)->CloseWrite();
    (void)(*s)->Close();
  }

  // Node `i`'s exchange data, naming the other node as still relayed and an own address the
  // relay must not pass on: it sends what it sees, not what a node claims.
  std::string ExchangeDataOf(int i) const {
    zerla::p2p::ExchangeData data;
    data.Addrs.emplace("/ip4/192.0.2.1/udp/9/quic-v1", true);
    data.NeighborPeerId.emplace(nodes_[1 - i].host->ID().String(),
                                zerla::forwarding::LinkStatus{.Status = "relay"});
    return data.MarshalJSON();
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::shared_ptr<::p2p::host::Host> relay_;
  std::unique_ptr<PairingRelay> pairing_;
  Node nodes_[2];
  base::Mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(PairingRelayTest, SendsEachNodeTheOthersObservedAddress) {
  SendRaw(0, ExchangeDataOf(0));
  SendRaw(1, ExchangeDataOf(1));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto [wait, cancel] = base::WithTimeout(base::Background(), base::seconds(10));
    auto text = nodes_[i].updates->Pop(wait);
    cancel();
    ASSERT_TRUE(text.has_value()) << ::testing::PrintToString(Lines());
    auto update = zerla::p2p::UnmarshalPeerAddressUpdate(*text);
    ASSERT_TRUE(update.has_value()) << update.error().Message();
    const auto& other = nodes_[1 - i].host;
    ASSERT_EQ(update->Keys.size(), 1u) << *text;
    // Where the relay sees the other's connection come from, not the address it claimed.
    const auto conns = relay_->Network()->ConnsToPeer(other->ID());
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(update->Keys.front(),
              conns.front()->RemoteMultiaddr().String() + "/p2p/" + other->ID().String());
    ASSERT_TRUE(update->Peer().has_value());
    EXPECT_EQ(*update->Peer(), other->ID());
  }
  // Whichever data came second made the one pair: two updates.
  EXPECT_TRUE(base::testing::Eventually([&] { return pairing_->UpdatesSent() == 2; }))
      << pairing_->UpdatesSent();
}

TEST_F(PairingRelayTest, RefusesWhatIsNotExchangeData) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"not JSON", "{\"Addrs\":", "exchange data:"},
      {"no neighbours", "{\"Addrs\":{}}", "NeighborPeerId"},
      {"over the bound", std::string(kMaxExchangeData + 1, ' '), "exceeds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Lines().size();
    SendRaw(0, c.text);
    ASSERT_TRUE(base::testing::Eventually([&] { return Lines().size() > before; }));
    EXPECT_THAT(Lines().back(),
                HasSubstr("refused exchange data from " + nodes_[0].host->ID().String()));
    EXPECT_THAT(Lines().back(), HasSubstr(c.error));
  }
  // None of them counted as node 0's data: the other node's finds no one to pair with.
  SendRaw(1, ExchangeDataOf(1));
  const std::string taken = "pairing: " + nodes_[1].host->ID().String() + " at ";
  ASSERT_TRUE(base::testing::Eventually([&] { return Lines().back().starts_with(taken); }))
      << ::testing::PrintToString(Lines());
  EXPECT_THAT(Lines().back(), HasSubstr("names 1 neighbours, 0 of them known"));
  EXPECT_EQ(pairing_->UpdatesSent(), 0u);
}

}  // namespace
}  // namespace e2e
