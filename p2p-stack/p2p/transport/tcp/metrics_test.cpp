/*
 * Checks the transport's connection metrics over real loopback connections and over a hand-built
 * kernel record. MeteredPair gives a listening and a dialling transport a collector each, and its
 * Connect yields both ends of one connection for a test to close or keep. New and closed counts
 * are read from the default registerer, which the whole process shares, so they are compared as
 * differences. Segment, round-trip and age figures are read through a registry local to the test.
 */
#include "p2p-stack/p2p/transport/tcp/metrics.h"

#include <cstring>

#include <gtest/gtest.h>

#include "p2p-stack/core/network/net_addr.h"
#include "p2p-stack/p2p/transport/tcp/tcp.h"
#include "p2p-stack/p2p/transport/tcp/testing/node.h"

namespace p2p::tcp {
namespace {

using namespace std::chrono_literals;
using testing::Must;
using testing::Node;

double Count(const char* name, const char* direction) {
  // A counter that is not registered yet, or a metric of another type, reads as 0, so a baseline
  // may be taken before any connection was counted.
  auto collector = std::dynamic_pointer_cast<base::metrics::CounterVec>(
      base::metrics::DefaultRegisterer().Find(name));
  return collector ? collector->Value({direction}) : 0;
}

template <typename T>
std::shared_ptr<const T> Emitted(
    const std::vector<std::shared_ptr<const base::metrics::Collector>>& all,
    std::string_view name) {
  // Gives null both when no metric has the name and when it is not a T; the caller asserts on the
  // pointers before using them.
  for (const auto& c : all) {
    if (c->FullName() == name) return std::dynamic_pointer_cast<const T>(c);
  }
  return nullptr;
}

// Two metered transports: the server's accepted connections and the client's dialled ones
// report to collectors of their own.
struct MeteredPair {
  // The collectors are declared before the nodes because members are initialised in this order and
  // the node options copy these pointers.
  std::shared_ptr<aggregatingCollector> server_metrics = std::make_shared<aggregatingCollector>();
  std::shared_ptr<aggregatingCollector> client_metrics = std::make_shared<aggregatingCollector>();
  Node server{{WithMetrics(server_metrics)}};
  Node client{{WithMetrics(client_metrics)}};
  std::shared_ptr<network::Listener> listener;

  MeteredPair() {
    // Port 0 lets the kernel pick a free port; Connect then dials the address that the listener
    // reports.
    auto l = server.transport->Listen(Must("/ip4/127.0.0.1/tcp/0"));
    EXPECT_TRUE(l.has_value()) << l.error();
    listener = *l;
  }
  // A dialled connection and its accepted end.
  std::pair<std::shared_ptr<network::CapableConn>, std::shared_ptr<network::CapableConn>>
  Connect() {
    // Declared before the task that writes it, so it outlives that task; it holds an error until
    // Accept returns.
    base::Result<std::shared_ptr<network::CapableConn>> in = std::unexpected(base::Error("none"));
    // Accept blocks, so it runs in a task while this thread dials.
    base::Task accept([&](const base::Context&) { in = listener->Accept(); });
    auto out = client.transport->Dial(base::Background(), listener->Multiaddr(), server.id);
    EXPECT_TRUE(out.has_value()) << out.error();
    EXPECT_TRUE(accept.WaitFor(20s));
    EXPECT_TRUE(in.has_value()) << in.error();
    // A failed side comes back as null, which the tests catch with ASSERT_TRUE.
    return {out.value_or(nullptr), in.value_or(nullptr)};
  }
};

TEST(TcpMetricsTest, CountsNewAndClosedConnectionsByDirectionOnce) {
  MeteredPair pair;
  const double new_out = Count("tcp_connections_new_total", "outgoing");
  const double new_in = Count("tcp_connections_new_total", "incoming");
  const double closed_out = Count("tcp_connections_closed_total", "outgoing");

  auto [a, a_in] = pair.Connect();
  auto [b, b_in] = pair.Connect();
  ASSERT_TRUE(a && b && a_in && b_in);
  // Two Connect calls give two dialled and two accepted connections, and both directions land in
  // the same process-wide counters although the collectors differ.
  EXPECT_EQ(Count("tcp_connections_new_total", "outgoing") - new_out, 2);
  EXPECT_EQ(Count("tcp_connections_new_total", "incoming") - new_in, 2);

  ASSERT_TRUE(a->Close().has_value());
  EXPECT_EQ(Count("tcp_connections_closed_total", "outgoing") - closed_out, 1);

  // A traced connection closes once: a later Close returns the first result, counting nothing.
  auto raw_conn = newTracingConn(
      *network::DialTcp(base::Background(), *network::ParseHostPort(pair.listener->Addr().Address)),
      pair.client_metrics, true);
  ASSERT_TRUE(raw_conn.has_value());
  auto first = (*raw_conn)->Close();
  auto second = (*raw_conn)->Close();
  EXPECT_EQ(first.has_value(), second.has_value());
  // One count comes from `a` and one from the raw connection; if its second Close counted too, the
  // difference would be 3.
  EXPECT_EQ(Count("tcp_connections_closed_total", "outgoing") - closed_out, 2);
  (void)b->Close();
  (void)a_in->Close();
  (void)b_in->Close();
  (void)pair.listener->Close();
}

TEST(TcpMetricsTest, ReadingTheRegistryGathersOneObservationPerOpenConnection) {
  MeteredPair pair;
  auto [a, a_in] = pair.Connect();
  auto [b, b_in] = pair.Connect();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->Close().has_value());  // only `a` is still open

  // A registry of its own holds just the client's collector, so the accepted ends and other tests'
  // connections stay out of the figures.
  base::metrics::Registerer registry;
  ASSERT_TRUE(registry.RegisterHook(pair.client_metrics).has_value());
  EXPECT_FALSE(registry.RegisterHook(pair.client_metrics).has_value());
  // The collector gathers at once on its first read, so the test need not wait for the 10 s
  // period.
  const auto all = registry.Gather();
  auto rtt = Emitted<base::metrics::HistogramVec>(all, "tcp_rtt");
  auto age = Emitted<base::metrics::HistogramVec>(all, "tcp_connection_duration");
  auto sent = Emitted<base::metrics::CounterVec>(all, "tcp_sent_segments_total");
  auto rcvd = Emitted<base::metrics::CounterVec>(all, "tcp_rcvd_segments_total");
  ASSERT_TRUE(rtt && age && sent && rcvd);
  // `b` left the collector when it closed, so each histogram holds the single observation made for
  // `a`.
  EXPECT_EQ(rtt->Get({}).Count, 1u);
  EXPECT_EQ(age->Get({}).Count, 1u);
  EXPECT_GT(rtt->Get({}).Sum, 0);
  EXPECT_GT(sent->Value({}), 0);  // the handshake's segments
  EXPECT_GT(rcvd->Value({}), 0);
  ASSERT_EQ(rtt->Bounds().size(), 40u);
  EXPECT_DOUBLE_EQ(rtt->Bounds()[0], 0.001);
  // The second bound is 1.25 times the first here, and 1.5 times the first for the ages below.
  EXPECT_DOUBLE_EQ(rtt->Bounds()[1], 0.00125);
  ASSERT_EQ(age->Bounds().size(), 40u);
  EXPECT_DOUBLE_EQ(age->Bounds()[0], 1);
  EXPECT_DOUBLE_EQ(age->Bounds()[1], 1.5);

  std::vector<std::string> described;
  for (const auto& opts : pair.client_metrics->Describe()) described.push_back(opts.Name);
  EXPECT_EQ(described,
            (std::vector<std::string>{"tcp_rtt", "tcp_connection_duration",
                                      "tcp_sent_segments_total", "tcp_rcvd_segments_total"}));
  (void)a->Close();
  (void)a_in->Close();
  (void)b_in->Close();
  (void)pair.listener->Close();
}

TEST(TcpMetricsTest, FieldsBeyondAShortKernelRecordCountAsZero) {
  std::vector<uint8_t> record(232, 0);
  const auto put = [&](size_t offset, uint32_t value) {
    // Copies the value in host byte order, as the kernel lays out its record.
    std::memcpy(record.data() + offset, &value, sizeof value);
  };
  put(68, 1500);  // smoothed RTT in microseconds
  put(136, 7);    // segments out
  put(140, 9);    // segments in
  // A field counts only if all four of its bytes lie within the length. At 140 bytes, segments out
  // (136 to 139) just fits and segments in (140 to 143) is gone; at 70, the round-trip time (68 to
  // 71) is cut in half and reads as 0, not as a partial value.
  const struct {
    size_t length;
    uint32_t rtt, out, in;
  } cases[] = {{232, 1500, 7, 9}, {140, 1500, 7, 0}, {104, 1500, 0, 0}, {70, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto info = tracingConn::tcpInfo::FromRecord(std::span(record).first(c.length));
    EXPECT_EQ(info.rtt_us, c.rtt);
    EXPECT_EQ(info.segs_out, c.out);
    EXPECT_EQ(info.segs_in, c.in);
  }
}

}  // namespace
}  // namespace p2p::tcp
