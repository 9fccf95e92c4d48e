/*
 * Sends a series of hole-punching events through one tracer and compares the captured debug line
 * with the exact text expected. This covers the whole path from the event's JSON encoding through
 * JSONText to the log.
 */
#include "internal/controller/controlPlane/p2p/event_tracer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/logger/testing/scoped_capture.h"

namespace zerla::controlPlane::p2p {
namespace {

namespace hp = ::p2p::holepunch;

TEST(ControlPlaneEventTracerTest, LogsTheEventsOwnPartWithSortedKeys) {
  struct Case {
    const char* type;
    hp::EventRecord evt;
    std::string printed;
  };
  // Durations are encoded in nanoseconds: 250 ms is 250000000 and prints as 2.5e+08, while 300 µs
  // is 300000, whose decimal exponent 5 is still below 6, so it stays plain. An empty Error is
  // left out altogether, as the first row shows.
  const std::vector<Case> cases = {
      {hp::kDirectDialEvtT,
       hp::DirectDialEvt{.Success = true, .EllapsedTime = base::milliseconds(250), .Error = {}},
       "map[EllapsedTime:2.5e+08 Success:true]"},
      {hp::kDirectDialEvtT,
       hp::DirectDialEvt{
           .Success = false, .EllapsedTime = base::milliseconds(5), .Error = "refused"},
       "map[EllapsedTime:5e+06 Error:refused Success:false]"},
      {hp::kProtocolErrorEvtT, hp::ProtocolErrorEvt{.Error = "bad message"},
       "map[Error:bad message]"},
      {hp::kStartHolePunchEvtT,
       hp::StartHolePunchEvt{
           .RemoteAddrs = {"/ip4/192.0.2.1/udp/4001/quic-v1", "/ip4/10.0.0.2/udp/9"},
           .RTT = base::microseconds(300)},
       "map[RTT:300000 RemoteAddrs:[/ip4/192.0.2.1/udp/4001/quic-v1 /ip4/10.0.0.2/udp/9]]"},
      {hp::kEndHolePunchEvtT,
       hp::EndHolePunchEvt{.Success = false, .EllapsedTime = base::seconds(3), .Error = "timeout"},
       "map[EllapsedTime:3e+09 Error:timeout Success:false]"},
      {hp::kHolePunchAttemptEvtT, hp::HolePunchAttemptEvt{.Attempt = 2}, "map[Attempt:2]"},
  };
  eventTracer tracer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    // A new capture for each case, so the count of 1 refers to this event alone.
    logger::testing::ScopedCapture logs;
    tracer.Trace(hp::Event{
        .Timestamp = 1700000000000000000, .Peer = {}, .Remote = {}, .Type = c.type, .Evt = c.evt});
    EXPECT_EQ(logs.Count({"[DEBUG]", "module=controlplane", "fn=hole_punch_trace",
                          "hole punch event: " + c.printed}),
              1)
        << logs.Text();
    // Neither time, peers nor type are part of it.
    EXPECT_EQ(logs.Count({"Timestamp"}), 0);
    EXPECT_EQ(logs.Count({c.type}), 0);
  }
}

}  // namespace
}  // namespace zerla::controlPlane::p2p
