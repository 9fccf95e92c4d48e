/*
 * Checks which mappings the NAT manager asks for as listeners come and go, which addresses it
 * reports and how it shuts down, all without a gateway. A test changes the list in ListenNetwork,
 * which notifies the manager; the manager then calls FakeMapper, and the test reads the outcome
 * from the shared MapperLog. Syncs run in the background, so the tests of listener changes wait
 * for a marker port to be mapped before they assert. The discovery tests pass their own search
 * callback in place of the one that yields a FakeMapper.
 */
#include "p2p-stack/p2p/host/basic/natmgr.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/event.h"
#include "base/select.h"
#include "base/testing/eventually.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/host/basic/testing/listen_network.h"

namespace p2p::basic {
namespace {

using base::testing::Eventually;
using testing::Addr;
using ::testing::ElementsAre;
using testing::ListenNetwork;

// Upper bound on waiting for an event; a passing test goes on as soon as the event fires.
constexpr base::Duration kWatchdog = base::seconds(5);

// A mapper that maps port P to 203.0.113.7:P+10000 (reported IPv4-mapped, as gateways deliver
// it) and records the requests. Shared state outlives the manager that owns the mapper.
struct MapperLog {
  // Guards the lists and `closed`, which the manager's side writes while the test reads them.
  std::mutex mu;
  // History of requests as "protocol/port" keys such as "udp/4001". Entries are not taken out, so
  // refused and repeated requests stay visible.
  std::vector<std::string> adds;
  std::vector<std::string> removes;
  // The mappings held right now: a key enters when a request is granted and leaves on
  // RemoveMapping.
  std::vector<std::string> mapped;
  bool closed = false;
  // Requests for this port fail, whatever the protocol; 0 stands for no refusal in these tests.
  // Set it before the manager starts, since the test writes it without the lock.
  uint16_t refused_port = 0;

  // Returns a copy, so a test can inspect it while the manager goes on adding entries.
  std::vector<std::string> Adds() {
    std::lock_guard lock(mu);
    return adds;
  }
  std::vector<std::string> Removes() {
    std::lock_guard lock(mu);
    return removes;
  }
  bool Closed() {
    std::lock_guard lock(mu);
    return closed;
  }
};

class FakeMapper final : public nat {
 public:
  explicit FakeMapper(std::shared_ptr<MapperLog> log) : log_(std::move(log)) {}
  base::Result<void> AddMapping(const base::Context&, std::string_view protocol,
                                uint16_t port) override {
    std::lock_guard lock(log_->mu);
    const std::string key = fmt::format("{}/{}", protocol, port);
    // Recorded before the refusal check, so that a test can count attempts that failed.
    log_->adds.push_back(key);
    if (port == log_->refused_port) return std::unexpected(base::Error("closed"));
    log_->mapped.push_back(key);
    return {};
  }
  base::Result<void> Close() override {
    std::lock_guard lock(log_->mu);
    log_->closed = true;
    return {};
  }
  std::optional<base::Endpoint> GetMapping(std::string_view protocol, uint16_t port) override {
    std::lock_guard lock(log_->mu);
    const std::string key = fmt::format("{}/{}", protocol, port);
    if (std::find(log_->mapped.begin(), log_->mapped.end(), key) == log_->mapped.end()) {
      return std::nullopt;
    }
    // Port 4001 is reported as 14001. The sum is an int, hence the cast; ports above 55535 would
    // wrap round. The manager has to turn the IPv4-mapped form into a plain /ip4 address, which
    // the expected texts check.
    return base::Endpoint::FromIP("::ffff:203.0.113.7", static_cast<uint16_t>(port + 10000));
  }
  base::Result<void> RemoveMapping(const base::Context&, std::string_view protocol,
                                   uint16_t port) override {
    std::lock_guard lock(log_->mu);
    const std::string key = fmt::format("{}/{}", protocol, port);
    log_->removes.push_back(key);
    // Erases every equal key, and does nothing when the key is absent, as after a refused request.
    std::erase(log_->mapped, key);
    return {};
  }

 private:
  std::shared_ptr<MapperLog> log_;
};

// Whether the "basichost" logger wrote `message` at `level`.
bool Logged(const log::testing::LogCapture& logs, log::Level level, std::string_view message) {
  for (const log::Entry& e : logs.Entries()) {
    if (e.component == "basichost" && e.level == level && e.message == message) return true;
  }
  return false;
}

class NATManagerTest : public ::testing::Test {
 protected:
  // Waits until the first sync asked for `initial_adds` mappings.
  void Start(size_t initial_adds) {
    // The callback holds its own reference to the log, so the log stays valid for as long as the
    // callback or a mapper made by it exists.
    mgr_ = NewNATManager(net_, [log = log_](const base::Context&) {
      return base::Result<std::unique_ptr<nat>>(std::make_unique<FakeMapper>(log));
    });
    // Registration comes first because later SetListening calls reach the manager only through its
    // notifiee. With a nonzero `initial_adds`, the listeners must be set before Start, or the
    // second wait has nothing to see.
    ASSERT_TRUE(Eventually([&] { return net_.Registered(); }));
    ASSERT_TRUE(Eventually([&] { return log_->Adds().size() >= initial_adds; }));
  }
  // Adds a TCP listener as a marker and waits for its mapping: every sync before it is over.
  void SyncWith(std::vector<std::string_view> listening, uint16_t marker) {
    // SetListening replaces the whole list, so a marker from an earlier call vanishes and gets
    // unmapped. Use a fresh port each time: Adds keeps its history, and a reused marker would be
    // found at once without any waiting.
    const std::string marker_addr = fmt::format("/ip4/0.0.0.0/tcp/{}", marker);
    // The list holds views, so marker_addr has to stay alive until SetListening has parsed them.
    listening.push_back(marker_addr);
    net_.SetListening(listening);
    const std::string key = fmt::format("tcp/{}", marker);
    ASSERT_TRUE(Eventually([&] {
      auto adds = log_->Adds();
      return std::find(adds.begin(), adds.end(), key) != adds.end();
    }));
  }

  // Declared first, so it outlives the manager, which is destroyed before it.
  ListenNetwork net_;
  std::shared_ptr<MapperLog> log_ = std::make_shared<MapperLog>();
  std::unique_ptr<NATManager> mgr_;
};

TEST_F(NATManagerTest, MapsEachProtocolAndPortOnceAndKeepsTheRestOfTheAddress) {
  net_.SetListening({"/ip4/0.0.0.0/udp/4001/quic-v1", "/ip4/127.0.0.1/udp/4002/quic-v1",
                     "/ip6/fe80::1/udp/4003/quic-v1"});
  Start(1);
  // Adds the IPv6 wildcard listener on a port that is already mapped; it must not cause a second
  // "udp/4001" request.
  SyncWith({"/ip4/0.0.0.0/udp/4001/quic-v1", "/ip6/::/udp/4001/quic-v1",
            "/ip4/127.0.0.1/udp/4002/quic-v1", "/ip6/fe80::1/udp/4003/quic-v1"},
           5001);
  EXPECT_THAT(log_->Adds(), ElementsAre("udp/4001", "tcp/5001"))
      << "IPv6 on the same port shares the mapping; loopback and link-local are never mapped";
  EXPECT_TRUE(mgr_->HasDiscoveredNAT());

  // An empty `mapped` means that GetMapping must return nothing for the address.
  struct Case {
    const char* listen;
    std::optional<std::string> mapped;
  };
  const Case cases[] = {
      {"/ip4/0.0.0.0/udp/4001/quic-v1", "/ip4/203.0.113.7/udp/14001/quic-v1"},
      {"/ip6/::/udp/4001/quic-v1", "/ip4/203.0.113.7/udp/14001/quic-v1"},
      {"/ip4/192.0.2.5/udp/4001/quic-v1/webtransport",
       "/ip4/203.0.113.7/udp/14001/quic-v1/webtransport"},
      {"/ip4/0.0.0.0/tcp/5001", "/ip4/203.0.113.7/tcp/15001"},
      {"/ip4/127.0.0.1/udp/4002/quic-v1", std::nullopt},
      {"/ip6/fe80::1/udp/4003/quic-v1", std::nullopt},
      {"/ip4/0.0.0.0/udp/4999/quic-v1", std::nullopt},  // never listened on
      {"/ip4/0.0.0.0/tcp/4001", std::nullopt},          // the protocol is part of the key
      {"/dns4/example.org/udp/4001/quic-v1", std::nullopt},
      {"/ip4/0.0.0.0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    const auto got = mgr_->GetMapping(Addr(c.listen));
    ASSERT_EQ(got.has_value(), c.mapped.has_value());
    if (got) {
      EXPECT_EQ(got->String(), *c.mapped);
    }
  }
}

TEST_F(NATManagerTest, ClosedListenerUnmappedAndReopenedOneMappedAgain) {
  net_.SetListening({"/ip4/0.0.0.0/udp/4001/quic-v1"});
  Start(1);
  // Only the marker remains, so udp/4001 counts as closed. Removes is read as soon as the marker's
  // request shows up, so the test relies on a sync removing old mappings before it adds new ones.
  SyncWith({}, 5001);
  EXPECT_THAT(log_->Removes(), ElementsAre("udp/4001"));
  EXPECT_FALSE(mgr_->GetMapping(Addr("/ip4/0.0.0.0/udp/4001/quic-v1")).has_value());
  SyncWith({"/ip4/0.0.0.0/udp/4001/quic-v1"}, 5002);
  // The second "udp/4001" is the reopened listener: removal must make the manager forget the port,
  // or it would not ask again.
  EXPECT_THAT(log_->Adds(), ElementsAre("udp/4001", "tcp/5001", "udp/4001", "tcp/5002"));
  EXPECT_TRUE(mgr_->GetMapping(Addr("/ip4/0.0.0.0/udp/4001/quic-v1")).has_value());
}

TEST_F(NATManagerTest, RefusedMappingStaysTrackedAndIsNotAskedAgain) {
  log::testing::LogCapture logs;
  log_->refused_port = 4001;
  net_.SetListening({"/ip4/0.0.0.0/udp/4001/quic-v1"});
  Start(1);
  SyncWith({"/ip4/0.0.0.0/udp/4001/quic-v1"}, 5001);
  // The refused listener is unchanged in both syncs, so a retry would show up as another
  // "udp/4001". Only the first marker is dropped here, which is why tcp/5001 is the single
  // removal.
  SyncWith({"/ip4/0.0.0.0/udp/4001/quic-v1"}, 5002);
  EXPECT_THAT(log_->Adds(), ElementsAre("udp/4001", "tcp/5001", "tcp/5002"));
  EXPECT_THAT(log_->Removes(), ElementsAre("tcp/5001"));
  EXPECT_TRUE(Logged(logs, log::Level::kError, "failed to port-map udp port 4001: closed"));
}

TEST_F(NATManagerTest, CloseUnregistersAndClosesTheMapper) {
  net_.SetListening({"/ip4/0.0.0.0/udp/4001/quic-v1"});
  Start(1);
  ASSERT_TRUE(mgr_->Close().has_value());
  EXPECT_FALSE(net_.Registered());
  EXPECT_TRUE(log_->Closed());
  EXPECT_TRUE(mgr_->Close().has_value()) << "a second Close is harmless";
  // The count stays at one, so the second Close did not unregister again.
  EXPECT_EQ(net_.Unregistered(), 1);
}

TEST_F(NATManagerTest, NothingBeforeDiscoveryAndCloseCutsDiscoveryShort) {
  net_.SetListening({"/ip4/0.0.0.0/udp/4001/quic-v1"});
  base::Event discovering;
  std::optional<base::Time> deadline;
  // Taken before the manager exists, so the deadline may lie slightly later than this plus the
  // timeout; the extra second allows for the start-up delay.
  const base::Time started = base::RealClock().Now();
  mgr_ = NewNATManager(net_, [&](const base::Context& ctx) -> base::Result<std::unique_ptr<nat>> {
    // Stored before Fire, so it is already set when the test wakes up.
    deadline = ctx.Deadline();
    discovering.Fire();
    base::Select(ctx).Wait();  // a gateway search that finds nothing before it is stopped
    return std::unexpected(ctx.Cause());
  });
  // Ensures that the search is under way, so the checks below see the state before discovery and
  // Close has something to interrupt.
  ASSERT_TRUE(discovering.WaitFor(kWatchdog));
  EXPECT_FALSE(mgr_->HasDiscoveredNAT());
  EXPECT_FALSE(mgr_->GetMapping(Addr("/ip4/0.0.0.0/udp/4001/quic-v1")).has_value());
  ASSERT_TRUE(mgr_->Close().has_value());
  ASSERT_TRUE(deadline.has_value());
  EXPECT_LE(*deadline, started + kDiscoveryTimeout + base::seconds(1));
  EXPECT_FALSE(mgr_->HasDiscoveredNAT());
  EXPECT_FALSE(net_.Registered());
  EXPECT_EQ(net_.Unregistered(), 0) << "never registered, nothing mapped";
}

TEST_F(NATManagerTest, FailedDiscoveryIsFinal) {
  log::testing::LogCapture logs;
  // Atomic because the test polls it while the manager may be running the callback.
  std::atomic<int> searches = 0;
  mgr_ = NewNATManager(net_, [&](const base::Context&) -> base::Result<std::unique_ptr<nat>> {
    ++searches;
    return std::unexpected(base::Error("no NAT found: []"));
  });
  ASSERT_TRUE(Eventually([&] { return searches == 1; }));
  // A listener change after the search must not start another one; the count is checked after
  // Close, when no late search can slip in.
  net_.SetListening({"/ip4/0.0.0.0/udp/4001/quic-v1"});
  ASSERT_TRUE(mgr_->Close().has_value());
  EXPECT_EQ(searches, 1);
  EXPECT_TRUE(Logged(logs, log::Level::kInfo, "DiscoverNAT error:no NAT found: []"));
  EXPECT_FALSE(mgr_->HasDiscoveredNAT());
  EXPECT_FALSE(net_.Registered());
}

}  // namespace
}  // namespace p2p::basic
