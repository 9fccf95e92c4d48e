/*
 * Checks that trace events turn into the right metric values, both through a real manager and with
 * events built by hand. The metrics are shared by the whole process, so what one test adds is
 * still there in the next. Counters and histograms are therefore compared with a reading taken
 * just before the step under test, while gauges that an event sets outright are compared with
 * fixed numbers. Registered gives each test its own way to look the shared metrics up by name.
 */
#include "p2p-stack/p2p/host/resource-manager/stats.h"

#include <gtest/gtest.h>

#include "base/testing/allocation_count.h"
#include "p2p-stack/p2p/host/resource-manager/rcmgr.h"

namespace p2p::resource_manager {
namespace {

using base::metrics::GaugeVec;
using base::metrics::HistogramVec;
using network::Direction;

// The thirteen families, registered into a registerer of the test's own.
struct Registered {
  Registered() {
    StatsTraceReporter::MustRegisterWith(reg);
    StatsTraceReporter::MustRegisterWith(reg);  // a second node: nothing new, no stop
  }
  // Adds the common prefix, so callers pass the short name. The cast yields null for a metric of
  // another kind as well as for a missing one, so a family that changes type fails here too. The
  // reference leads to the shared metric, not to a copy.
  template <typename T>
  T& Get(const char* name) {
    auto c = std::dynamic_pointer_cast<T>(reg.Find(std::string("libp2p_rcmgr_") + name));
    EXPECT_NE(c, nullptr) << name;
    return *c;
  }
  base::metrics::Registerer reg;
};

// Pins the public names, labels and bucket limits, which dashboards and queries depend on.
TEST(StatsTraceReporterTest, FamiliesAndHelpTexts) {
  Registered r;
  for (const char* name :
       {"connections", "peer_connections", "previous_peer_connections", "streams", "peer_streams",
        "previous_peer_streams", "memory", "peer_memory", "previous_peer_memory", "conn_memory",
        "previous_conn_memory", "fds", "blocked_resources"}) {
    EXPECT_NE(r.reg.Find(std::string("libp2p_rcmgr_") + name), nullptr) << name;
  }
  // The previous_ family carries the same help text as its current twin.
  EXPECT_EQ(r.Get<HistogramVec>("previous_peer_streams").Help(),
            r.Get<HistogramVec>("peer_streams").Help());
  EXPECT_EQ(r.Get<HistogramVec>("peer_streams").Bounds().back(), 256);
  // The top bucket is 4 GiB, 4294967296 bytes. The factor is a double because the product does not
  // fit a 32-bit int.
  EXPECT_EQ(r.Get<HistogramVec>("conn_memory").Bounds().back(), 4.0 * (1 << 30));
  // The order counts as well as the names, since the tests pass label values by position, as in
  // inbound, transient, connection.
  EXPECT_EQ(r.Get<GaugeVec>("blocked_resources").LabelNames(),
            (std::vector<std::string>{"dir", "scope", "resource"}));
}

// Series with a known, small set of labels have to be there from the start, so that a reader sees
// a zero rather than a gap.
TEST(StatsTraceReporterTest, StartUpSeriesExistBeforeAnyEvent) {
  Registered r;
  for (const char* dir : {"inbound", "outbound"}) {
    for (const char* scope : {"system", "transient"}) {
      EXPECT_TRUE(r.Get<GaugeVec>("connections").Exists({dir, scope})) << dir << " " << scope;
    }
    for (const char* name : {"peer_connections", "previous_peer_connections", "peer_streams",
                             "previous_peer_streams"}) {
      EXPECT_TRUE(r.Get<HistogramVec>(name).Exists({dir})) << name << " " << dir;
    }
  }
  for (const char* scope : {"system", "transient"}) {
    EXPECT_TRUE(r.Get<GaugeVec>("fds").Exists({scope})) << scope;
  }
  // Descriptors are kept for the system and transient scopes, so a peer label must not appear.
  EXPECT_FALSE(r.Get<GaugeVec>("fds").Exists({"peer"}));
}

// Each change of a peer's stream count adds the new count to peer_streams and the old one to
// previous_peer_streams. Subtracting the second from the first leaves the present distribution of
// peers by stream count.
TEST(StatsTraceReporterTest, PeerStreamsThroughARealManager) {
  Registered r;
  auto made = NewResourceManager(NewFixedLimiter(DefaultScalingLimits().Scale(0, 0)));
  ASSERT_TRUE(made.has_value());
  auto rm = *made;
  const peer::ID p = *peer::Decode("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  HistogramVec& current = r.Get<HistogramVec>("peer_streams");
  HistogramVec& previous = r.Get<HistogramVec>("previous_peer_streams");
  const auto before_cur = current.Get({"outbound"});
  const auto before_prev = previous.Get({"outbound"});

  // Holds the streams open; the peer's count must climb from 1 to 4.
  std::vector<std::shared_ptr<network::StreamManagementScope>> streams;
  streams.push_back(*rm->OpenStream(p, Direction::DirOutbound));
  EXPECT_EQ(current.Get({"outbound"}).Count, before_cur.Count + 1);
  EXPECT_EQ(current.Get({"outbound"}).Sum, before_cur.Sum + 1);
  EXPECT_EQ(previous.Get({"outbound"}).Count, before_prev.Count) << "a first stream has no past";
  streams.push_back(*rm->OpenStream(p, Direction::DirOutbound));
  streams.push_back(*rm->OpenStream(p, Direction::DirOutbound));

  const auto cur3 = current.Get({"outbound"});
  const auto prev3 = previous.Get({"outbound"});
  // The fourth stream moves the peer from 3 to 4, so the previous histogram gains one observation
  // of 3 and the current one an observation of 4.
  streams.push_back(*rm->OpenStream(p, Direction::DirOutbound));
  EXPECT_EQ(previous.Get({"outbound"}).Sum, prev3.Sum + 3);
  EXPECT_EQ(previous.Get({"outbound"}).Count, prev3.Count + 1);
  EXPECT_EQ(current.Get({"outbound"}).Sum, cur3.Sum + 4);
  // No protocol has been set on these streams, so all four are still charged to the transient
  // scope.
  EXPECT_EQ(r.Get<GaugeVec>("streams").Value({"outbound", "transient", ""}), 4);
  // The last Done leaves a count of 0 in the system scope, and the gauge takes that value.
  for (auto& s : streams) s->Done();
  EXPECT_EQ(r.Get<GaugeVec>("streams").Value({"outbound", "system", ""}), 0);
  ASSERT_TRUE(rm->Close().has_value());
}

TEST(StatsTraceReporterTest, EventsByType) {
  Registered r;
  StatsTraceReporter stats;
  GaugeVec& blocked = r.Get<GaugeVec>("blocked_resources");
  GaugeVec& streams = r.Get<GaugeVec>("streams");
  HistogramVec& peer_streams = r.Get<HistogramVec>("peer_streams");

  const double in_before = blocked.Value({"inbound", "transient", "connection"});
  const double fd_before = blocked.Value({"", "transient", "fd"});
  // One refused connection counts twice: DeltaIn of 1 under inbound connection, and Delta of 1,
  // the descriptor, under fd with an empty direction.
  stats.ConsumeEvent(
      TraceEvt{.Type = TraceBlockAddConnEvt, .Name = "transient", .Delta = 1, .DeltaIn = 1});
  EXPECT_EQ(blocked.Value({"inbound", "transient", "connection"}), in_before + 1);
  EXPECT_EQ(blocked.Value({"", "transient", "fd"}), fd_before + 1);
  const double peer_before = blocked.Value({"outbound", "peer", "stream"});
  // The label is the scope's class, "peer", without the ID, which keeps the number of series
  // small.
  stats.ConsumeEvent(TraceEvt{.Type = TraceBlockAddStreamEvt, .Name = "peer:Qm1", .DeltaOut = 1});
  EXPECT_EQ(blocked.Value({"outbound", "peer", "stream"}), peer_before + 1);

  // A service scope's stream event changes no metric.
  const double sys = streams.Value({"outbound", "system", ""});
  const auto peers = peer_streams.Get({"outbound"});
  // Both signs are tried, with counts of 5 that would show up if either were written to a gauge.
  for (int64_t d : {1, -1}) {
    stats.ConsumeEvent(TraceEvt{.Type = TraceAddStreamEvt,
                                .Name = "service:s",
                                .DeltaIn = d,
                                .DeltaOut = d,
                                .StreamsIn = 5,
                                .StreamsOut = 5});
  }
  EXPECT_EQ(streams.Value({"outbound", "service", ""}), 0);
  EXPECT_EQ(streams.Value({"inbound", "service", ""}), 0);
  EXPECT_EQ(streams.Value({"outbound", "system", ""}), sys);
  EXPECT_EQ(peer_streams.Get({"outbound"}).Count, peers.Count);

  // The change is 1 but the count carried by the event is 7, and the gauge must show the count.
  stats.ConsumeEvent(
      TraceEvt{.Type = TraceAddStreamEvt, .Name = "protocol:/p", .DeltaOut = 1, .StreamsOut = 7});
  EXPECT_EQ(streams.Value({"outbound", "protocol", "/p"}), 7) << "set, not added";
  stats.ConsumeEvent(
      TraceEvt{.Type = TraceReserveMemoryEvt, .Name = "system", .Delta = 10, .Memory = 30});
  EXPECT_EQ(r.Get<GaugeVec>("memory").Value({"system", ""}), 30);
}

// ConsumeEvent runs under the trace's lock, so an allocation there would be paid for by every
// scope waiting to report.
TEST(StatsTraceReporterTest, ConsumeEventAllocatesNothingOnceTheSeriesExist) {
  Registered r;
  StatsTraceReporter stats;
  // Too long for the small-string buffer of the usual standard libraries, so a copy of the name
  // would allocate and be counted.
  const std::string peer = "peer:QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
  const std::vector<TraceEvt> events = {
      {.Type = TraceAddStreamEvt, .Name = peer, .DeltaOut = 1, .StreamsOut = 4},
      {.Type = TraceRemoveStreamEvt, .Name = "protocol:/ipfs/id/1.0.0", .DeltaIn = -1},
      {.Type = TraceAddConnEvt, .Name = "system", .Delta = 1, .DeltaIn = 1, .ConnsIn = 2, .FD = 2},
      {.Type = TraceAddConnEvt, .Name = peer, .DeltaIn = 1, .ConnsIn = 2},
      {.Type = TraceReserveMemoryEvt, .Name = "conn-7", .Delta = 4096, .Memory = 8192},
      {.Type = TraceReleaseMemoryEvt, .Name = "transient", .Delta = -10, .Memory = 20},
      {.Type = TraceBlockAddConnEvt, .Name = "transient", .Delta = 1, .DeltaIn = 1},
      {.Type = TraceBlockAddStreamEvt, .Name = peer, .DeltaOut = 1},
  };
  const auto consume = [&] {
    for (const TraceEvt& evt : events) stats.ConsumeEvent(evt);
  };
  consume();  // makes the series
  const std::optional<int64_t> n = base::testing::AllocationsDuring(consume);
  // An empty result means that nothing was measured, which must not pass as zero allocations.
  if (!n) GTEST_SKIP() << "allocations are not counted in sanitizer builds";
  EXPECT_EQ(*n, 0);
}

}  // namespace
}  // namespace p2p::resource_manager
