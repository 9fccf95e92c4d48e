// The responder over a real yamux session on a socket pair, every wait on a manual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/buffer_pool.h"
#include "base/clock.h"
#include "base/full_io.h"
#include "base/task.h"
#include "p2p-stack/core/network/testing/counting_stream_scope.h"
#include "p2p-stack/core/network/testing/socket_conn.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/muxer/yamux/transport.h"
#include "p2p-stack/p2p/protocol/ping/ping.h"

namespace p2p::ping {
namespace {

using namespace std::chrono_literals;
using network::testing::CountingStreamScope;
using network::testing::ScopedStream;

constexpr base::Duration kWatchdog = 10s;

class PingResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    yamux::Config config = yamux::DefaultConfig();
    config.Clock = &clock_;
    config.EnableKeepAlive = false;
    // Round trips are measured once at start, then not within a test's half minute.
    config.MeasureRTTInterval = base::hours(1);
    config.WriteCoalesceDelay = base::Duration::zero();
    yamux::Transport transport(config);
    auto [a, b] = network::testing::SocketConnPair();
    client_ = transport.NewConn(a, /*is_server=*/false, nullptr).value();
    server_ = transport.NewConn(b, /*is_server=*/true, nullptr).value();
    peer_ = client_->OpenStream(base::Background()).value();
    stream_ = std::make_shared<ScopedStream>(server_->AcceptStream().value(), scope_);
    // Each session waits on one deadline of its own once its first round trip is measured.
    ASSERT_TRUE(clock_.AwaitTimers(2, kWatchdog));
    {
      // Idle buffers to take from, so that one taken and not given back shows.
      std::vector<base::Buffer> warm;
      for (int i = 0; i < 4; ++i) warm.push_back(base::SharedBufferPool().Get(kPingSize));
    }
    idle_buffers_ = base::SharedBufferPool().IdleCount();
  }

  void TearDown() override {
    handler_.reset();
    std::ignore = client_->Close();
    std::ignore = server_->Close();
  }

  void StartHandler() {
    handler_ = std::make_unique<base::Task>(
        [this](const base::Context&) { service_.PingHandler(stream_); });
  }

  // The handler's idle timer and its read's deadline are armed: it waits for the next block.
  [[nodiscard]] bool HandlerWaiting() { return clock_.AwaitTimers(4, kWatchdog); }

  // What the peer reads next, as an error: EOF for a close, something else for a reset.
  base::Error PeerReadEnd() {
    std::array<uint8_t, kPingSize> buf{};
    auto r = base::ReadFull(*peer_, buf);
    return r ? base::Error("read a block") : r.error();
  }

  void ExpectEverythingReturned() {
    ASSERT_TRUE(handler_->WaitFor(kWatchdog)) << "handler still running";
    EXPECT_EQ(scope_->reserved, 0);
    // A buffer taken and never given back would leave the pool one short.
    EXPECT_EQ(base::SharedBufferPool().IdleCount(), idle_buffers_);
  }

  base::ManualClock clock_;
  std::shared_ptr<network::MuxedConn> client_, server_;
  std::shared_ptr<network::MuxedStream> peer_;
  std::shared_ptr<CountingStreamScope> scope_ = std::make_shared<CountingStreamScope>();
  std::shared_ptr<ScopedStream> stream_;
  PingService service_{nullptr, clock_};
  std::unique_ptr<base::Task> handler_;
  size_t idle_buffers_ = 0;
};

TEST_F(PingResponderTest, EchoesAndClosesOnAShortBlock) {
  log::testing::LogCapture logs;
  StartHandler();
  std::array<uint8_t, kPingSize> block{};
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(base::WriteFull(*peer_, block).has_value());
  std::array<uint8_t, kPingSize> echo{};
  ASSERT_TRUE(base::ReadFull(*peer_, echo).has_value());
  EXPECT_EQ(echo, block);
  EXPECT_EQ(scope_->Service(), "libp2p.ping");
  EXPECT_EQ(scope_->peak, static_cast<int64_t>(kPingSize));
  EXPECT_EQ(scope_->last_priority, 255);

  ASSERT_TRUE(base::WriteFull(*peer_, std::span(block).first(31)).has_value());
  ASSERT_TRUE(peer_->CloseWrite().has_value());
  EXPECT_TRUE(PeerReadEnd().Is(base::kEOF)) << "closed, not reset";
  ExpectEverythingReturned();
  EXPECT_FALSE(logs.Contains("ping timeout"));
}

TEST_F(PingResponderTest, APeerThatSendsNothingIsClosedAfterTenSeconds) {
  log::testing::LogCapture logs;
  StartHandler();
  ASSERT_TRUE(HandlerWaiting());
  clock_.Advance(kPingTimeout - 1ms);
  EXPECT_FALSE(handler_->IsFinished());
  clock_.Advance(1ms);
  EXPECT_TRUE(PeerReadEnd().Is(base::kEOF)) << "closed, not reset";
  ExpectEverythingReturned();
  EXPECT_TRUE(logs.Contains("ping timeout"));
}

TEST_F(PingResponderTest, APeerThatKeepsPingingIsCutAtThirtySeconds) {
  log::testing::LogCapture logs;
  StartHandler();
  std::array<uint8_t, kPingSize> block{1, 2, 3};
  std::array<uint8_t, kPingSize> echo{};
  // An echo every 4 s, well inside the idle time-out, from 0 to 28 s.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    if (i > 0) clock_.Advance(4s);
    ASSERT_TRUE(base::WriteFull(*peer_, block).has_value());
    ASSERT_TRUE(base::ReadFull(*peer_, echo).has_value());
  }
  clock_.Advance(2s);
  EXPECT_TRUE(PeerReadEnd().Is(base::kEOF)) << "closed at 30 s, not reset";
  ExpectEverythingReturned();
  EXPECT_FALSE(logs.Contains("ping timeout"));
}

TEST_F(PingResponderTest, ARefusingScopeResetsTheStream) {
  struct Case {
    const char* name;
    bool refuse_service;
    bool refuse_memory;
    const char* log;
  };
  const Case cases[] = {
      {"service", true, false, "error attaching stream to ping service: service refused"},
      {"memory", false, true, "error reserving memory for ping stream: memory refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    log::testing::LogCapture logs;
    scope_->refuse_service = c.refuse_service;
    scope_->refuse_memory = c.refuse_memory;
    StartHandler();
    EXPECT_FALSE(PeerReadEnd().Is(base::kEOF)) << "reset, not closed";
    ExpectEverythingReturned();
    EXPECT_TRUE(logs.Contains(c.log));
  }
}

}  // namespace
}  // namespace p2p::ping
