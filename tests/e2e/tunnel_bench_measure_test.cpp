// The tunnel benchmark reads its figures from the tools' own output: these are the shapes that
// output takes, lost answers and failed runs included.

#include "tests/e2e/tunnel_bench_measure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace e2e::tunnel_bench {
namespace {

using ::testing::HasSubstr;

TEST(TunnelBenchMeasureTest, PingAnswersAndLosses) {
  struct Case {
    const char* name;
    const char* output;
    int sent;
    std::vector<double> micros;
  };
  // The first case also holds lines that must add no sample: the header, the summary with its
  // "time 4ms" and the rtt line. In the second, 1000 sent against one sample shows that the sent
  // count comes from the summary, not from counting answers.
  const Case cases[] = {
      {"every answer, sub-millisecond and slower",
       "PING 10.99.0.2 (10.99.0.2) 56(84) bytes of data.\n"
       "64 bytes from 10.99.0.2: icmp_seq=1 ttl=64 time=0.045 ms\n"
       "64 bytes from 10.99.0.2: icmp_seq=2 ttl=64 time=1.20 ms\n"
       "64 bytes from 10.99.0.2: icmp_seq=3 ttl=64 time=12.3 ms\n"
       "\n--- 10.99.0.2 ping statistics ---\n"
       "3 packets transmitted, 3 received, 0% packet loss, time 4ms\n"
       "rtt min/avg/max/mdev = 0.045/4.515/12.300/5.520 ms\n",
       3,
       {45, 1200, 12300}},
      {"lost answers are missing round trips",
       "64 bytes from 10.99.0.2: icmp_seq=2 ttl=64 time=0.300 ms\n"
       "\n--- 10.99.0.2 ping statistics ---\n"
       "1000 packets transmitted, 1 received, 99.9% packet loss, time 2020ms\n",
       1000,
       {300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto trips = ParsePing(c.output);
    ASSERT_TRUE(trips.has_value()) << trips.error().Message();
    EXPECT_EQ(trips->sent, c.sent);
    // Fatal on a mismatch, since the loop below indexes both vectors by the expected size.
    ASSERT_EQ(trips->micros.size(), c.micros.size());
    // Milliseconds times 1000 need not be exact in a double, hence the tolerance.
    for (size_t i = 0; i < c.micros.size(); ++i) EXPECT_NEAR(trips->micros[i], c.micros[i], 1e-6);
  }
  // One answer was read, yet the missing summary makes the whole output an error.
  auto cut = ParsePing("64 bytes from 10.99.0.2: icmp_seq=1 ttl=64 time=0.045 ms\n");
  ASSERT_FALSE(cut.has_value());
  EXPECT_THAT(cut.error().Message(), HasSubstr("no ping summary"));
}

TEST(TunnelBenchMeasureTest, PercentilesOfUnsortedSamples) {
  // One more sent than received, so mixing up the two counts would show.
  RoundTrips trips{.sent = 101, .micros = std::vector<double>(100)};
  std::iota(trips.micros.rbegin(), trips.micros.rend(), 1.0);  // 100 down to 1
  const auto summary = Summarize(trips);
  EXPECT_EQ(summary["sent"], 101);
  EXPECT_EQ(summary["received"], 100);
  // Sorted, 51 stands at index 50 and 100 at index 99. In the order given, those places hold 50
  // and 1, so leaving out the sort would fail here.
  EXPECT_EQ(summary["p50_us"], 51.0);
  EXPECT_EQ(summary["p99_us"], 100.0);

  // With no samples the counts are still reported, but the percentile keys are absent, not zero.
  const auto silent = Summarize(RoundTrips{.sent = 5, .micros = {}});
  EXPECT_EQ(silent["received"], 0);
  EXPECT_FALSE(silent.contains("p50_us"));
}

TEST(TunnelBenchMeasureTest, IperfReportsAndFailures) {
  // A warning printed before the report does not hide it.
  auto transfer = ParseIperf(
      "warning: something\n"
      R"({"start": {}, "end": {"sum_sent": {"bytes": 2000, "retransmits": 7},
          "sum_received": {"bytes": 1990, "bits_per_second": 2.5e9}}})");
  ASSERT_TRUE(transfer.has_value()) << transfer.error().Message();
  // 2.5e9 bits per second divided by 1e6.
  EXPECT_DOUBLE_EQ(transfer->mbps, 2500);
  // 1990 is the receiver's count; the sender's 2000 would mean the wrong totals were read.
  EXPECT_EQ(transfer->bytes, 1990u);
  EXPECT_EQ(transfer->retransmits, 7u);

  struct Case {
    const char* name;
    const char* output;
    const char* error;
  };
  // The first case has an empty "end" as well, so it passes only if the client's error is looked
  // at before the totals. The last has an opening brace but no closing one, which counts as no
  // report at all.
  const Case failures[] = {
      {"the client's own error",
       R"({"start": {}, "end": {}, "error": "unable to connect to server"})", "unable to connect"},
      {"no totals", R"({"start": {}, "end": {}})", "no totals"},
      {"no report", "iperf3: error - the server is busy\n", "no iperf3 report"},
      {"a report cut short", "{\"start\": {", "no iperf3 report"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    auto failed = ParseIperf(c.output);
    ASSERT_FALSE(failed.has_value());
    // Matches a part only, because the full message may also quote the output or the client's
    // error.
    EXPECT_THAT(failed.error().Message(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace e2e::tunnel_bench
