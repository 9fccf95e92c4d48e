/*
 * Drives the dial limiter with a fake dial function and checks how it shares out two kinds of
 * token: descriptor tokens common to all peers, and tokens of one peer. Add hands a job to the
 * limiter, which calls FakeDialer's function; that reports the start, waits until the test
 * releases the address and returns an outcome, which NextUpdate takes from updates_. Tests keep to
 * that order: see the start, release, take the update, then expect a waiting job to start. That a
 * job has not run is read from the captured log after Barrier.
 */
#include "p2p-stack/p2p/net/swarm/dial_limiter.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/event.h"
#include "base/sync.h"
#include "p2p-stack/log/testing/log_capture.h"

namespace p2p::swarm {
namespace {

namespace ma = p2p::multiaddr;
using namespace std::chrono_literals;

// Bounds the waits for starts, returns and outcomes, so that an event that never comes fails the
// test instead of hanging it.
constexpr base::Duration kWatchdog = 10s;

// A bad text is recorded as a failure and yields an empty address, so the caller goes on. The
// error message is evaluated only when the check fails.
ma::Multiaddr Must(std::string_view text) {
  auto addr = ma::Multiaddr::Parse(text);
  EXPECT_TRUE(addr.has_value()) << text << ": " << addr.error().Message();
  return addr.value_or(ma::Multiaddr());
}

// The port makes the address text unique within a test; that text is the key for releasing a dial
// and for finding it in the log.
ma::Multiaddr Tcp(int port) { return Must(fmt::format("/ip4/1.2.3.4/tcp/{}", port)); }
ma::Multiaddr Quic(int port) { return Must(fmt::format("/ip4/1.2.3.4/udp/{}/quic-v1", port)); }

// The name's bytes are the ID, so a test can build the same ID again instead of keeping it.
peer::ID Peer(std::string_view name) {
  return peer::ID::FromBytes(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

// A connection that only notices being closed.
class FakeConn final : public network::CapableConn {
 public:
  base::Result<std::shared_ptr<network::MuxedStream>> AcceptStream() override {
    return std::unexpected(base::Error("not supported"));
  }
  base::Result<void> Close() override {
    closed_.Fire();
    return {};
  }
  // Goes through Close, so that either way of closing fires the event.
  base::Result<void> CloseWithError(network::ConnErrorCode /*code*/) override { return Close(); }
  bool IsClosed() const override { return closed_.IsFired(); }
  base::Result<std::shared_ptr<network::MuxedStream>> OpenStream(
      const base::Context& /*ctx*/) override {
    return std::unexpected(base::Error("not supported"));
  }
  network::ConnectionState ConnState() const override { return {}; }
  peer::ID LocalPeer() const override { return {}; }
  peer::ID RemotePeer() const override { return {}; }
  crypto::PubKeyPtr RemotePublicKey() const override { return nullptr; }
  ma::Multiaddr LocalMultiaddr() const override { return {}; }
  ma::Multiaddr RemoteMultiaddr() const override { return {}; }
  std::shared_ptr<network::ConnScope> Scope() const override { return nullptr; }
  // A reference cannot be null, so there is nothing harmless to return here.
  network::Transport& Transport() const override { std::abort(); }

  const base::Event& Closed() const { return closed_; }

 private:
  base::Event closed_;
};

// A dial function whose dials each wait for an outcome that the test releases for their address
// (or for their context), and that tracks how many run at once.
class FakeDialer {
 public:
  struct Outcome {
    std::shared_ptr<FakeConn> conn;  // null: the dial fails
  };

  // The returned function keeps a pointer to this object, which must therefore outlive the dials
  // it runs.
  dialfunc Func() {
    return
        [this](const base::Context& ctx, const peer::ID& peer, const ma::Multiaddr& addr,
               DialUpdateChan& /*updates*/) -> base::Result<std::shared_ptr<network::CapableConn>> {
          // Counted before the start is reported: a test that has seen the start can rely on the
          // counters and the deadline including it.
          Enter(peer, addr, ctx);
          EXPECT_TRUE(started_.TryPush(addr.String()));
          // In immediate mode the outcome holds no connection, so the dial fails at once.
          // Otherwise Pop also ends when ctx does, and that error is returned below in place of
          // "dial failed"; this is how timeouts and cancellation reach a waiting dial.
          base::Result<Outcome> outcome =
              immediate_ ? base::Result<Outcome>(Outcome{}) : ReleaseOf(addr).Pop(ctx);
          // Must come before the return: the limiter can start the next dial once it has this
          // result, and a late decrement would push the recorded peak above the limit.
          Leave(peer, addr);
          EXPECT_TRUE(returned_.TryPush(addr.String()));
          if (!outcome) return std::unexpected(outcome.error());
          if (!outcome->conn) return std::unexpected(base::Error("dial failed"));
          return outcome->conn;
        };
  }

  // The address of the next dial that starts.
  std::string NextStarted() { return Next(started_, "no dial started"); }
  // The address of the next dial whose function returns.
  std::string NextReturned() { return Next(returned_, "no dial returned"); }
  // Lets the dial of `addr` end with `outcome`.
  void Release(const ma::Multiaddr& addr, Outcome outcome = {}) {
    // May be called before the dial starts, because the channel holds one outcome. A second
    // release before the first is consumed fails here.
    EXPECT_TRUE(ReleaseOf(addr).TryPush(std::move(outcome)));
  }
  void SetImmediate() { immediate_ = true; }

  int MaxRunning() {
    std::lock_guard lock(mu_);
    return max_running_;
  }
  int MaxRunningFd() {
    std::lock_guard lock(mu_);
    return max_running_fd_;
  }
  int MaxRunningForPeer(const peer::ID& peer) {
    std::lock_guard lock(mu_);
    return max_per_peer_[peer];
  }
  std::optional<base::Time> LastDeadline() {
    std::lock_guard lock(mu_);
    return last_deadline_;
  }

 private:
  // Returns an empty string after the watchdog, which matches no address, so the caller's
  // comparison fails as well.
  static std::string Next(base::Chan<std::string>& chan, const char* what) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
    auto addr = chan.Pop(ctx);
    EXPECT_TRUE(addr.has_value()) << what;
    return addr.value_or("");
  }
  // Whichever side comes first, test or dial, creates the channel. The reference stays valid
  // without the lock because entries are never erased and each channel lives behind a unique_ptr;
  // the dial can thus wait on it while others use mu_.
  base::Chan<Outcome>& ReleaseOf(const ma::Multiaddr& addr) {
    std::lock_guard lock(mu_);
    auto& chan = release_[addr.String()];
    if (!chan) chan = std::make_unique<base::Chan<Outcome>>(1);
    return *chan;
  }
  void Enter(const peer::ID& peer, const ma::Multiaddr& addr, const base::Context& ctx) {
    std::lock_guard lock(mu_);
    last_deadline_ = ctx.Deadline();
    // Raises the count first and then the peak: with 2 running and a peak of 2, a third dial makes
    // both 3.
    max_running_ = std::max(max_running_, ++running_);
    // Uses the limiter's own classification, which WhichAddressesHoldADescriptor checks
    // separately.
    if (shouldConsumeFd(addr)) max_running_fd_ = std::max(max_running_fd_, ++running_fd_);
    max_per_peer_[peer] = std::max(max_per_peer_[peer], ++running_per_peer_[peer]);
  }
  void Leave(const peer::ID& peer, const ma::Multiaddr& addr) {
    std::lock_guard lock(mu_);
    --running_;
    if (shouldConsumeFd(addr)) --running_fd_;
    --running_per_peer_[peer];
  }

  // Must hold every start of a test that does not read them: pushes do not wait, and
  // ManyConcurrentJobsStayWithinBothLimits leaves 200 behind.
  base::Chan<std::string> started_{4096};
  base::Chan<std::string> returned_{4096};
  // Read by dials without taking mu_, hence atomic.
  std::atomic<bool> immediate_ = false;
  base::Mutex mu_;
  std::map<std::string, std::unique_ptr<base::Chan<Outcome>>> release_;
  // The counters, the peaks, release_ and last_deadline_ are touched only under mu_, since dials
  // run concurrently.
  int running_ = 0;
  int max_running_ = 0;
  int running_fd_ = 0;
  int max_running_fd_ = 0;
  std::map<peer::ID, int> running_per_peer_;
  std::map<peer::ID, int> max_per_peer_;
  std::optional<base::Time> last_deadline_;
};

class DialLimiterTest : public ::testing::Test {
 protected:
  // Has to be called before Add, as limiter_ is null until then.
  void MakeLimiter(int fd_limit, int per_peer_limit) {
    limiter_ = std::make_unique<dialLimiter>(dialer_.Func(), fd_limit, per_peer_limit, clock_);
  }

  void Add(const peer::ID& peer, const ma::Multiaddr& addr,
           const base::Context& ctx = base::Background()) {
    // The 30 s count on the manual clock, so they do not run out unless a test advances it.
    limiter_->AddDialJob(
        {.addr = addr, .peer = peer, .ctx = ctx, .resp = updates_, .timeout = 30s});
  }

  // Takes the next outcome, as the dial worker does.
  network::DialUpdate NextUpdate() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWatchdog);
    auto update = updates_->Pop(ctx);
    EXPECT_TRUE(update.has_value()) << "no outcome delivered";
    // After the watchdog this is a default update, whose empty address tells a caller that nothing
    // came.
    return update.value_or(network::DialUpdate{});
  }

  // Returns once every limiter step under way has finished: each holds the limiter's lock.
  void Barrier() { limiter_->clearAllPeerDials(Peer("barrier")); }

  size_t ExecutedCount(const ma::Multiaddr& addr) {
    // The semicolon after the address keeps port 1 from also matching port 17.
    return log_.Count(fmt::format("addr: {}; FD consuming", addr.String()));
  }

  p2p::log::testing::LogCapture log_;
  base::ManualClock clock_;
  FakeDialer dialer_;
  // Capacity 0: an outcome is not parked here but passes over when the test takes it, which
  // UntakenOutcomeClosesItsConnection depends on.
  std::shared_ptr<DialUpdateChan> updates_ = std::make_shared<DialUpdateChan>(0);
  const peer::ID peer_a_ = Peer("peer-a");
  // Last: destroyed first, so its tasks end before what they use.
  std::unique_ptr<dialLimiter> limiter_;
};

TEST_F(DialLimiterTest, NinthDialToOnePeerWaitsForADeliveredOutcome) {
  MakeLimiter(kConcurrentFdDials, kDefaultPerPeerRateLimit);
  // Eight dials use up the peer's tokens and the ninth waits. QUIC needs no descriptor, so only
  // the peer limit is in play.
  for (int port = 1; port <= 9; ++port) Add(peer_a_, Quic(port));
  EXPECT_TRUE(log_.Contains(fmt::format(
      "[limiter] blocked dial waiting on peer limit; peer: {}; addr: {}; active: 8; peer limit: "
      "8; waiting: 0",
      peer_a_.String(), Quic(9).String())));
  // A set, because the eight dials may report their starts in any order.
  std::set<std::string> started;
  for (int i = 0; i < 8; ++i) started.insert(dialer_.NextStarted());
  EXPECT_EQ(started.count(Quic(9).String()), 0u);

  dialer_.Release(Quic(4));
  const network::DialUpdate update = NextUpdate();
  EXPECT_EQ(update.Addr, Quic(4));
  EXPECT_EQ(update.Kind, network::DialUpdateKind::UpdateKindDialFailed);
  ASSERT_TRUE(update.Err.has_value());
  EXPECT_EQ(update.Err->Message(), "dial failed") << "the dial's error, unchanged";
  EXPECT_EQ(dialer_.NextStarted(), Quic(9).String());
  // A peak of 8 shows that the ninth dial did not overlap the other eight.
  EXPECT_EQ(dialer_.MaxRunningForPeer(peer_a_), 8);
}

TEST_F(DialLimiterTest, FileDescriptorLimitHoldsBackOnlyDirectTcp) {
  MakeLimiter(kConcurrentFdDials, kDefaultPerPeerRateLimit);
  // 20 peers × 8 TCP dials fill the swarm-wide limit.
  for (int p = 0; p < 20; ++p) {
    // Ports run from 1 to 160 without repeats, and 8 dials for each peer stay within the peer
    // limit, so no job waits here.
    for (int d = 0; d < 8; ++d) Add(Peer(fmt::format("peer-{}", p)), Tcp(p * 8 + d + 1));
  }
  // Drains these starts, so that the next ones read belong to the jobs added below.
  for (int i = 0; i < kConcurrentFdDials; ++i) (void)dialer_.NextStarted();

  const peer::ID other = Peer("other");
  Add(other, Tcp(9999));
  EXPECT_TRUE(log_.Contains(fmt::format(
      "[limiter] blocked dial waiting on FD token; peer: {}; addr: {}; consuming: 160; limit: "
      "160; waiting: 0",
      other.String(), Tcp(9999).String())));
  // The text contains tcp, but the dial goes through a relay and takes no descriptor token.
  const ma::Multiaddr relayed = Must("/ip4/5.6.7.8/tcp/1/p2p-circuit");
  Add(other, Quic(1));
  Add(other, relayed);
  std::set<std::string> next = {dialer_.NextStarted(), dialer_.NextStarted()};
  EXPECT_EQ(next, (std::set<std::string>{Quic(1).String(), relayed.String()}));

  // These two give back peer tokens only, so the waiting TCP dial must stay where it is.
  dialer_.Release(Quic(1));
  dialer_.Release(relayed);
  for (int i = 0; i < 2; ++i) (void)NextUpdate();
  Barrier();
  EXPECT_EQ(ExecutedCount(Tcp(9999)), 0u) << "no descriptor token was freed";
  // Port 17 is the first dial of peer-2 (2 * 8 + 0 + 1). It belongs to another peer, so what it
  // frees for the waiting job is the descriptor.
  dialer_.Release(Tcp(17));
  EXPECT_EQ(NextUpdate().Addr, Tcp(17));
  EXPECT_EQ(dialer_.NextStarted(), Tcp(9999).String());
  EXPECT_EQ(dialer_.MaxRunningFd(), kConcurrentFdDials);
  // The QUIC and the relayed dial ran on top of the 160 TCP dials.
  EXPECT_EQ(dialer_.MaxRunning(), kConcurrentFdDials + 2);
}

TEST(DialLimiterFdTest, WhichAddressesHoldADescriptor) {
  struct Case {
    const char* addr;
    bool want;
  };
  // Any relayed address is expected to need no descriptor, whatever stands before or after the
  // relay part.
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/1", true},
      {"/ip6/::1/tcp/1/ws", true},
      {"/unix/tmp/sock", true},
      {"/ip4/1.2.3.4/udp/1/quic-v1", false},
      {"/ip4/1.2.3.4/udp/1/quic-v1/webtransport", false},
      {"/ip4/1.2.3.4/tcp/1/p2p-circuit", false},
      {"/ip4/1.2.3.4/udp/1/quic-v1/p2p-circuit/ip4/5.6.7.8/tcp/1", false},
      {"/p2p-circuit", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(shouldConsumeFd(Must(c.addr)), c.want);
  }
  // Unlike shouldConsumeFd, this function judges the part before the relay: tcp there counts, tcp
  // behind it does not, and an empty part counts as consuming.
  EXPECT_TRUE(isFdConsumingAddr(Must("/p2p-circuit"))) << "nothing before the relay";
  EXPECT_TRUE(isFdConsumingAddr(Must("/ip4/1.2.3.4/tcp/1/p2p-circuit/ip4/5.6.7.8/udp/1")));
  EXPECT_FALSE(isFdConsumingAddr(Must("/ip4/1.2.3.4/udp/1/p2p-circuit/ip4/5.6.7.8/tcp/1")));
}

TEST(DialLimiterEnvTest, FdLimitFromTheEnvironment) {
  struct Case {
    std::optional<std::string_view> value;
    int want;
    bool warns;
  };
  // Text that is not wholly an int, including 2147483648, which is one too large, falls back to
  // 160 silently. Numbers below 1 also fall back, but with a warning.
  const Case cases[] = {
      {std::nullopt, 160, false}, {"", 160, false},     {"abc", 160, false},
      {"50", 50, false},          {"+50", 50, false},   {"12abc", 160, false},
      {" 50", 160, false},        {"0x10", 160, false}, {"2147483647", 2147483647, false},
      {"2147483648", 160, false}, {"0", 160, true},     {"-5", 160, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // A fresh capture for each case, so that a warning counts only for the value that caused it.
    p2p::log::testing::LogCapture log;
    EXPECT_EQ(fdLimitFromEnv(c.value), c.want);
    const bool warned =
        log.Contains(fmt::format("ignoring LIBP2P_SWARM_FD_LIMIT={}", c.value.value_or("")));
    EXPECT_EQ(warned, c.warns);
  }

  // The limit is read at construction: the first limiter keeps 50 after the variable is removed,
  // and one built later gets 160.
  ASSERT_EQ(::setenv("LIBP2P_SWARM_FD_LIMIT", "50", 1), 0);
  auto limiter = newDialLimiter(FakeDialer().Func());
  ::unsetenv("LIBP2P_SWARM_FD_LIMIT");
  EXPECT_EQ(limiter->FdLimit(), 50);
  EXPECT_EQ(limiter->PerPeerLimit(), 8);
  EXPECT_EQ(newDialLimiter(FakeDialer().Func())->FdLimit(), 160);
}

TEST_F(DialLimiterTest, EndedJobsAreSkippedAndGiveTheirPeerTokenBack) {
  MakeLimiter(/*fd_limit=*/1, /*per_peer_limit=*/1);
  const peer::ID peer_b = Peer("peer-b");
  const peer::ID peer_c = Peer("peer-c");
  // Only the jobs for ports 2 and 4 get contexts that can be cancelled; both are cancelled while
  // they wait, one for a peer token and one for the descriptor.
  auto [ctx_a2, cancel_a2] = base::WithCancel(base::Background());
  auto [ctx_b, cancel_b] = base::WithCancel(base::Background());
  Add(peer_a_, Tcp(1));
  Add(peer_a_, Tcp(2), ctx_a2);  // waits for a's peer token
  Add(peer_a_, Tcp(3));          // waits for a's peer token
  Add(peer_b, Tcp(4), ctx_b);    // holds b's peer token, waits for the descriptor
  Add(peer_c, Tcp(5));           // holds c's peer token, waits for the descriptor
  EXPECT_EQ(dialer_.NextStarted(), Tcp(1).String());
  cancel_a2();
  cancel_b();

  dialer_.Release(Tcp(1));
  (void)NextUpdate();
  // a's token goes to a3, which queues for the descriptor behind b and c; the descriptor skips b
  // and goes to c.
  EXPECT_EQ(dialer_.NextStarted(), Tcp(5).String());
  // Lets the limiter's current step end first; otherwise a count of 0 might only mean that the log
  // line was still to come.
  Barrier();
  EXPECT_EQ(ExecutedCount(Tcp(2)), 0u);
  EXPECT_EQ(ExecutedCount(Tcp(4)), 0u);

  // b got its peer token back: a QUIC dial of b starts at once.
  Add(peer_b, Quic(6));
  EXPECT_EQ(dialer_.NextStarted(), Quic(6).String());
  dialer_.Release(Quic(6));
  dialer_.Release(Tcp(5));
  (void)NextUpdate();
  (void)NextUpdate();
  // Port 3 had a's peer token since port 1 ended and lacked only the descriptor, which port 5 has
  // now given back.
  EXPECT_EQ(dialer_.NextStarted(), Tcp(3).String());
  EXPECT_EQ(dialer_.MaxRunning(), 2) << "one TCP and the QUIC dial";
}

// A job skipped for the descriptor hands its peer token to the next job of its peer, which may
// take the freed descriptor token itself: no second descriptor dial may start then.
TEST_F(DialLimiterTest, SkippedJobNeverLetsTwoDescriptorDialsRun) {
  MakeLimiter(/*fd_limit=*/1, /*per_peer_limit=*/1);
  const peer::ID peer_b = Peer("peer-b");
  const peer::ID peer_c = Peer("peer-c");
  auto [ctx_b1, cancel_b1] = base::WithCancel(base::Background());
  Add(peer_a_, Tcp(1));
  Add(peer_b, Tcp(2), ctx_b1);  // waits for the descriptor, holding b's token
  Add(peer_b, Tcp(3));          // waits for b's token
  Add(peer_c, Tcp(4));          // waits for the descriptor
  EXPECT_EQ(dialer_.NextStarted(), Tcp(1).String());
  cancel_b1();

  dialer_.Release(Tcp(1));
  (void)NextUpdate();
  // Skipping port 2 hands b's token to port 3, which takes the free descriptor ahead of port 4,
  // although port 4 was queued for it earlier.
  EXPECT_EQ(dialer_.NextStarted(), Tcp(3).String());
  Barrier();
  EXPECT_EQ(ExecutedCount(Tcp(4)), 0u) << "a second descriptor dial started";

  dialer_.Release(Tcp(3));
  (void)NextUpdate();
  EXPECT_EQ(dialer_.NextStarted(), Tcp(4).String());
  EXPECT_EQ(dialer_.MaxRunning(), 1);
}

TEST_F(DialLimiterTest, ClearedPeerDialsNeverRun) {
  MakeLimiter(kConcurrentFdDials, /*per_peer_limit=*/1);
  Add(peer_a_, Quic(1));
  Add(peer_a_, Quic(2));
  Add(peer_a_, Quic(3));
  EXPECT_EQ(dialer_.NextStarted(), Quic(1).String());
  // Drops the two waiting jobs; the running dial is left alone and still delivers its outcome
  // below.
  limiter_->clearAllPeerDials(peer_a_);
  EXPECT_TRUE(log_.Contains(fmt::format("[limiter] clearing all peer dials: {}", peer_a_)));

  dialer_.Release(Quic(1));
  (void)NextUpdate();
  Barrier();
  EXPECT_EQ(ExecutedCount(Quic(2)), 0u);
  EXPECT_EQ(ExecutedCount(Quic(3)), 0u);
  Add(peer_a_, Quic(4));
  EXPECT_EQ(dialer_.NextStarted(), Quic(4).String()) << "the peer's token was given back";
}

TEST_F(DialLimiterTest, DialRunsWithTheJobsTimeout) {
  MakeLimiter(kConcurrentFdDials, kDefaultPerPeerRateLimit);
  const base::Time start = clock_.Now();
  limiter_->AddDialJob({.addr = Quic(1),
                        .peer = peer_a_,
                        .ctx = base::Background(),
                        .resp = updates_,
                        .timeout = 7s});
  (void)dialer_.NextStarted();
  EXPECT_EQ(dialer_.LastDeadline(), start + 7s);
  // The dial's timer must be set before the clock moves, or the advance could miss it. Nothing
  // releases this dial, so only its deadline can end it.
  ASSERT_TRUE(clock_.AwaitTimers(1, kWatchdog));
  clock_.Advance(7s);
  const network::DialUpdate update = NextUpdate();
  ASSERT_TRUE(update.Err.has_value());
  EXPECT_TRUE(update.Err->Is(base::kDeadlineExceeded)) << update.Err->Message();
  EXPECT_EQ(update.Addr, Quic(1));
}

TEST_F(DialLimiterTest, UntakenOutcomeClosesItsConnection) {
  MakeLimiter(kConcurrentFdDials, kDefaultPerPeerRateLimit);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Add(peer_a_, Quic(1), ctx);
  (void)dialer_.NextStarted();
  auto conn = std::make_shared<FakeConn>();
  // The dial must have returned its connection before the cancel below; cancelled earlier, it
  // would end with a context error and leave no connection to close.
  dialer_.Release(Quic(1), {conn});
  (void)dialer_.NextReturned();
  cancel();  // the worker is gone: nobody takes the update
  // The close happens on another thread, so it is awaited rather than tested at once.
  EXPECT_TRUE(conn->Closed().WaitFor(kWatchdog));
  EXPECT_FALSE(updates_->TryPop().has_value());

  // The counterpart: a connection that the worker has taken belongs to it and must stay open.
  Add(peer_a_, Quic(2));
  (void)dialer_.NextStarted();
  auto taken = std::make_shared<FakeConn>();
  dialer_.Release(Quic(2), {taken});
  const network::DialUpdate update = NextUpdate();
  EXPECT_EQ(update.Kind, network::DialUpdateKind::UpdateKindDialSuccessful);
  EXPECT_EQ(update.Conn, taken);
  EXPECT_FALSE(taken->IsClosed());
}

TEST_F(DialLimiterTest, ManyConcurrentJobsStayWithinBothLimits) {
  // Nobody releases dials in this test, so each must end by itself.
  dialer_.SetImmediate();
  MakeLimiter(/*fd_limit=*/3, /*per_peer_limit=*/2);
  constexpr int kThreads = 4;
  constexpr int kJobsPerThread = 50;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([this, t] {
      for (int j = 0; j < kJobsPerThread; ++j) {
        // The 200 jobs fall on 5 peers, 40 each, and even values of j give TCP, so jobs compete
        // for both kinds of token.
        const peer::ID peer = Peer(fmt::format("peer-{}", j % 5));
        Add(peer, j % 2 == 0 ? Tcp(t * 100 + j + 1) : Quic(t * 100 + j + 1));
      }
    });
  }
  int received = 0;
  // Takes outcomes while the producers are still adding, as undelivered ones would hold up the
  // jobs behind them.
  std::thread worker([&] {
    for (int i = 0; i < kThreads * kJobsPerThread; ++i) {
      // An empty address means the watchdog expired; stopping here avoids waiting that long again
      // for each missing outcome.
      if (NextUpdate().Addr.Empty()) return;
      ++received;
    }
  });
  for (std::thread& p : producers) p.join();
  worker.join();
  EXPECT_EQ(received, kThreads * kJobsPerThread);
  for (int p = 0; p < 5; ++p)
    EXPECT_LE(dialer_.MaxRunningForPeer(Peer(fmt::format("peer-{}", p))), 2);
}

}  // namespace
}  // namespace p2p::swarm
