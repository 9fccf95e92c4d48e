/*
 * Tests how a host opens streams between two real swarms on loopback: with a protocol the peer is
 * known to speak, with one it refuses, against a peer that stays silent, and with dialling
 * forbidden. SetUp starts both hosts and connects A to B, after which identify tells A which
 * protocols B handles. That knowledge decides the path: a known protocol is chosen at once and
 * settled with the first data, an unknown one is negotiated before NewStream returns. Tests of the
 * first path therefore wait until A's peerstore lists the protocol.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <vector>

#include "base/chan.h"
#include "base/full_io.h"
#include "base/testing/eventually.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/p2p/host/basic/basic_host.h"
#include "p2p-stack/p2p/multistream/multistream.h"
#include "p2p-stack/p2p/net/swarm/testing/loopback_swarm.h"

namespace p2p::basic {
namespace {

using namespace std::chrono_literals;
using swarm::testing::LoopbackSwarm;
using swarm::testing::NewLoopbackSwarm;
using ::testing::StartsWith;

// Bounds a whole test, set-up included, because the context is created with the fixture. It must
// stay well above the 300 ms negotiation timeout, so that the two cannot be confused.
constexpr base::Duration kWatchdog = 10s;

// Two started hosts on loopback QUIC, A connected to B.
class BasicHostStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [node, host] : {std::pair{&a_, &ha_}, std::pair{&b_, &hb_}}) {
      auto s = NewLoopbackSwarm();
      ASSERT_TRUE(s.has_value()) << s.error();
      *node = std::move(*s);
      HostOpts opts;
      opts.EventBus = (*node)->bus;
      opts.NegotiationTimeout = 300ms;
      auto h = NewHost((*node)->swarm, std::move(opts));
      ASSERT_TRUE(h.has_value()) << h.error();
      *host = *h;
      (*host)->Start();
    }
    ASSERT_TRUE(ha_->Connect(ctx_, b_->Info()).has_value());
  }
  void TearDown() override {
    // Close before the swarms go: the hosts close them.
    if (ha_) std::ignore = ha_->Close();
    if (hb_) std::ignore = hb_->Close();
  }

  std::pair<base::Context, base::CancelFunc> timeout_ =
      base::WithTimeout(base::Background(), kWatchdog);
  // Copied from timeout_, which must be declared first because members are initialised in
  // declaration order.
  base::Context ctx_ = timeout_.first;
  std::unique_ptr<LoopbackSwarm> a_, b_;
  std::shared_ptr<BasicHost> ha_, hb_;
};

TEST_F(BasicHostStreamTest, AKnownProtocolIsChosenWithoutARoundTripAndARefusalFailsTheFirstRead) {
  hb_->SetStreamHandler("/echo/1.0.0", [](std::shared_ptr<network::Stream> s) {
    std::array<uint8_t, 5> buf{};
    if (base::ReadFull(*s, buf) && base::WriteFull(*s, buf)) std::ignore = s->CloseWrite();
  });
  // The identify push that tells A of the new handler replaces what A knows of B; after it, B
  // has nothing more to push.
  const protocol::IDs echo = {"/echo/1.0.0"};
  ASSERT_TRUE(base::testing::Eventually([&] {
    return !a_->peers->SupportsProtocols(b_->id, echo).value_or(protocol::IDs{}).empty();
  }));
  const protocol::IDs gone = {"/gone/1.0.0"};
  // B has no handler for this protocol; the entry makes A believe otherwise. Added before the push
  // had arrived, it would have been overwritten.
  ASSERT_TRUE(a_->peers->AddProtocols(b_->id, gone).has_value());

  // The unknown protocol comes first in the list, yet the second is picked, because A's peerstore
  // names only that one for B.
  auto s = ha_->NewStream(ctx_, b_->id, {"/unknown/1.0.0", "/echo/1.0.0"});
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ((*s)->Protocol(), "/echo/1.0.0") << "chosen before anything was sent";
  const base::Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(base::WriteFull(**s, hello).has_value());
  base::Bytes back(5);
  ASSERT_TRUE(base::ReadFull(**s, back).has_value());
  EXPECT_EQ(back, hello);
  std::ignore = (*s)->Close();

  // Opening succeeds although B will refuse, since A waits for no answer. The refusal surfaces at
  // the first read, as ErrNotSupported.
  auto refused = ha_->NewStream(ctx_, b_->id, {"/gone/1.0.0"});
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ((*refused)->Protocol(), "/gone/1.0.0");
  ASSERT_TRUE(base::WriteFull(**refused, hello).has_value()) << "the write goes out unchecked";
  auto read = (*refused)->Read(back);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(multistream::ErrNotSupported)) << read.error();
}

// The one-message pattern: write, half-close and close at once, reading nothing. The close stops
// A's side from reading before B's answers to the lazy proposal go out, so B's writes of them
// fail; B must still hand the stream and its message to the handler.
TEST_F(BasicHostStreamTest, AMessageWrittenAndClosedAtOnceReachesTheHandler) {
  // Room for four messages when three are sent, so the handler's TryPush does not find the channel
  // full.
  base::Chan<std::string> got(4);
  hb_->SetStreamHandler("/note/1.0.0", [&got](std::shared_ptr<network::Stream> s) {
    std::string text;
    std::array<uint8_t, 64> buf{};
    // Reads until the end of the stream or an error, so a message split over several reads is
    // still put together.
    for (auto n = s->Read(buf); n && *n > 0; n = s->Read(buf)) {
      text.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    std::ignore = got.TryPush(std::move(text));
    std::ignore = s->Close();
  });
  const protocol::IDs note = {"/note/1.0.0"};
  ASSERT_TRUE(base::testing::Eventually([&] {
    return !a_->peers->SupportsProtocols(b_->id, note).value_or(protocol::IDs{}).empty();
  })) << "A must know the protocol, or the stream negotiates before it returns";
  // The order of A's close and B's answers is a matter of timing, so the exchange is repeated.
  // Each round waits for its own message before the next begins.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto s = ha_->NewStream(ctx_, b_->id, note);
    ASSERT_TRUE(s.has_value()) << s.error();
    const base::Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(base::WriteFull(**s, hello).has_value());
    std::ignore = (*s)->CloseWrite();
    std::ignore = (*s)->Close();
    auto text = got.Pop(ctx_);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "hello");
  }
}

TEST_F(BasicHostStreamTest, ASilentPeerIsCutByTheNegotiationTimeout) {
  std::mutex mu;
  std::vector<std::shared_ptr<network::Stream>> held;
  // B takes streams and never answers.
  b_->swarm->SetStreamHandler([&](std::shared_ptr<network::Stream> s) {
    std::lock_guard lock(mu);
    held.push_back(std::move(s));
  });
  const base::Time start = base::RealClock().Now();
  // The background context has no deadline, so only the host's own 300 ms timeout can end the
  // call. The protocol has to be unknown to A, or NewStream would return without waiting for B.
  auto s = ha_->NewStream(base::Background(), b_->id, {"/unknown/1.0.0"});
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), StartsWith("failed to negotiate protocol: "));
  EXPECT_TRUE(s.error().Is(base::kDeadlineExceeded)) << s.error();
  EXPECT_LT(base::RealClock().Now() - start, 5s);
  std::lock_guard lock(mu);
  for (auto& h : held) std::ignore = h->Reset();
}

TEST_F(BasicHostStreamTest, NoDialWithoutAConnectionFails) {
  auto c = NewLoopbackSwarm();
  ASSERT_TRUE(c.has_value()) << c.error();
  // A knows working addresses for C, so the failure can only be due to the no-dial context and not
  // to a missing address.
  a_->peers->AddAddrs((*c)->id, (*c)->Info().Addrs, peerstore::kTempAddrTTL);
  auto s = ha_->NewStream(network::WithNoDial(ctx_, "test"), (*c)->id, {"/x/1.0.0"});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "connection failed");
  // The error alone would not show that no dial took place; the empty connection list does.
  EXPECT_TRUE(a_->swarm->ConnsToPeer((*c)->id).empty());
}

}  // namespace
}  // namespace p2p::basic
