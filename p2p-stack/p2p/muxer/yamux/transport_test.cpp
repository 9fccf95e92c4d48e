/*
 * Runs the yamux transport end to end, with a client and a server session joined by a socket pair
 * and used through the stack's MuxedConn and MuxedStream interfaces. NewConnPair builds both
 * sessions, and the tests then open, accept, reset and close, and look at what the other side
 * sees. Errors must arrive as the stack's own types while the session's error stays reachable
 * inside them. A counting peer scope, given to the client alone, shows that the memory of each
 * stream is reserved in a span and handed back when the stream or its session ends.
 */
#include "p2p-stack/p2p/muxer/yamux/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/core/network/testing/socket_conn.h"
#include "p2p-stack/p2p/muxer/yamux/errors.h"

namespace p2p::yamux {
namespace {

using network::testing::SocketConnPair;

// A peer scope whose spans count what they hold.
class CountingPeerScope final : public network::PeerScope {
 public:
  // Spans hold a plain reference to their scope, so the scope must outlive them. The test that
  // uses them declares the scope before the sessions for this reason.
  class Span final : public network::ResourceScopeSpan {
   public:
    explicit Span(CountingPeerScope& owner) : owner_(owner) {}
    // A span begun inside a span shares the owner's totals but does not raise spans, which counts
    // those begun on the peer scope itself.
    base::Result<std::shared_ptr<network::ResourceScopeSpan>> BeginSpan() override {
      return std::make_shared<Span>(owner_);
    }
    void ReleaseMemory(int64_t size) override { owner_.memory -= size; }
    base::Result<void> ReserveMemory(int64_t size, uint8_t) override {
      owner_.memory += size;
      held_ += size;
      return {};
    }
    network::ScopeStat Stat() const override { return {}; }
    // Zeroing held_ keeps a second call from taking the same bytes off the total again. done still
    // rises with each call, so a span finished twice would show up in the count.
    void Done() override {
      owner_.memory -= held_;
      held_ = 0;
      ++owner_.done;
    }

   private:
    CountingPeerScope& owner_;
    int64_t held_ = 0;
  };

  base::Result<std::shared_ptr<network::ResourceScopeSpan>> BeginSpan() override {
    ++spans;
    return std::make_shared<Span>(*this);
  }
  void ReleaseMemory(int64_t) override {}
  base::Result<void> ReserveMemory(int64_t, uint8_t) override { return {}; }
  network::ScopeStat Stat() const override { return {}; }
  peer::ID Peer() const override { return {}; }

  // Atomic, so that the test can read the counters while the sessions' own threads may be using
  // spans.
  std::atomic<int> spans{0};
  std::atomic<int> done{0};
  std::atomic<int64_t> memory{0};
};

struct ConnPair {
  std::shared_ptr<network::MuxedConn> client;
  std::shared_ptr<network::MuxedConn> server;
};

// The server gets no scope, so the counts in client_scope come from the client's streams alone. A
// session that cannot be made ends the test through value().
ConnPair NewConnPair(std::shared_ptr<network::PeerScope> client_scope = nullptr) {
  auto [a, b] = SocketConnPair();
  auto& t = *DefaultTransport();
  return {t.NewConn(a, false, std::move(client_scope)).value(),
          t.NewConn(b, true, nullptr).value()};
}

// 4294967295 is the largest 32-bit unsigned value, which leaves inbound streams without a limit
// here. The windows are 256 * 1024 = 262144 and 16 * 1024 * 1024 = 16777216 bytes.
TEST(YamuxTransportTest, DefaultsOfEveryNode) {
  const Config& c = DefaultTransport()->Config();
  EXPECT_EQ(c.AcceptBacklog, 256);
  EXPECT_EQ(c.MaxIncomingStreams, 4294967295u);
  EXPECT_EQ(c.InitialStreamWindowSize, 262144u);
  EXPECT_EQ(c.MaxStreamWindowSize, 16777216u);
  EXPECT_EQ(c.ReadBufSize, 0);
  EXPECT_EQ(c.MaxMessageSize, 65536u);
}

TEST(YamuxTransportTest, StreamOpenedOnOneSideCarriesDataBothWays) {
  auto p = NewConnPair();
  auto out = p.client->OpenStream(base::Background()).value();
  base::Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(out->Write(hello).has_value());
  auto in = p.server->AcceptStream().value();
  base::Bytes got(5);
  ASSERT_EQ(in->Read(got).value_or(0), 5u);
  EXPECT_EQ(got, hello);
  ASSERT_TRUE(in->Write(std::span(hello).first(2)).has_value());
  // The buffer has room for five bytes, but a read returns with the two that were sent instead of
  // waiting to fill it.
  ASSERT_EQ(out->Read(got).value_or(0), 2u);
}

TEST(YamuxTransportTest, PeerResetWithCodeIsAStreamError) {
  auto p = NewConnPair();
  auto out = p.client->OpenStream(base::Background()).value();
  ASSERT_TRUE(out->Write(base::Bytes{1}).has_value());
  auto in = p.server->AcceptStream().value();
  base::Bytes buf(1);
  // The byte is consumed first, so the next read has nothing but the reset to report.
  ASSERT_TRUE(in->Read(buf).has_value());
  ASSERT_TRUE(out->ResetWithError(42).has_value());
  auto r = in->Read(buf);
  ASSERT_FALSE(r.has_value());
  const auto* se = r.error().As<network::StreamError>();
  ASSERT_NE(se, nullptr) << r.error();
  EXPECT_EQ(se->ErrorCode, 42u);
  EXPECT_TRUE(se->Remote);
  ASSERT_TRUE(se->TransportError.has_value());
  // Unqualified, StreamError is the yamux type: it travels inside the network::StreamError checked
  // above. The ErrReset check below serves callers that ask just whether the stream was reset.
  EXPECT_NE(se->TransportError->As<StreamError>(), nullptr);
  EXPECT_TRUE(r.error().Is(network::ErrReset));
}

TEST(YamuxTransportTest, CloseWithErrorFailsThePeersAcceptWithItsCode) {
  auto p = NewConnPair();
  // The accept may start before or after the close reaches the server. Both orders must give the
  // same error, so the test does not synchronise them.
  auto accept = std::async(std::launch::async, [&] { return p.server->AcceptStream(); });
  ASSERT_TRUE(p.client->CloseWithError(7).has_value());
  auto r = accept.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(network::IsConnError(r.error(), {.Remote = true, .ErrorCode = 7})) << r.error();
}

TEST(YamuxTransportTest, CloseEndsThePeerWithoutAConnError) {
  auto p = NewConnPair();
  EXPECT_FALSE(p.client->IsClosed());
  ASSERT_TRUE(p.client->Close().has_value());
  EXPECT_TRUE(p.client->IsClosed());
  auto r = p.server->AcceptStream();
  ASSERT_FALSE(r.has_value());
  // A plain Close carries no application code to the peer, so nothing is turned into a ConnError
  // and the session's shutdown error comes through.
  EXPECT_EQ(r.error().As<network::ConnError>(), nullptr) << r.error();
  EXPECT_TRUE(r.error().Is(ErrSessionShutdown));
}

TEST(YamuxTransportTest, EachStreamHoldsASpanOfThePeerScope) {
  auto scope = std::make_shared<CountingPeerScope>();
  auto p = NewConnPair(scope);
  auto first = p.client->OpenStream(base::Background()).value();
  auto second = p.client->OpenStream(base::Background()).value();
  EXPECT_EQ(scope->spans.load(), 2);
  // Each stream reserves at least its initial window, so two hold 2 * 262144 = 524288 bytes or
  // more.
  EXPECT_GE(scope->memory.load(), 2 * 262144);
  ASSERT_TRUE(first->Reset().has_value());
  EXPECT_EQ(scope->done.load(), 1);
  ASSERT_TRUE(p.client->Close().has_value());
  // Two and not three: closing the session finishes the span of the second stream and does not
  // finish that of the reset one again.
  EXPECT_EQ(scope->done.load(), 2);
  EXPECT_EQ(scope->memory.load(), 0);
}

TEST(YamuxTransportTest, ErrorMapping) {
  EXPECT_TRUE(ParseError(base::kEOF).Is(base::kEOF));
  auto reset = ParseError(ErrStreamReset);
  EXPECT_TRUE(reset.Is(network::ErrReset));
  EXPECT_TRUE(reset.Is(ErrStreamReset));
  // The go-away error sits under a layer of context, so the mapping has to search the chain of
  // wrapped errors, not just look at the outermost one.
  auto conn = ParseError(base::Wrap(NewGoAwayError(3, false), "context"));
  EXPECT_TRUE(network::IsConnError(conn, {.Remote = false, .ErrorCode = 3}));
  auto stream = ParseError(NewStreamError(5, true));
  EXPECT_TRUE(network::IsStreamError(stream, {.ErrorCode = 5, .Remote = true}));
}

}  // namespace
}  // namespace p2p::yamux
