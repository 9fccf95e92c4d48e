/*
 * Pins the exact JSON text of the link, neighbour and node records and checks that reading the
 * text's JSON value back gives an equal record. The text comparison catches a renamed or moved
 * key, which a round trip alone would miss if writer and reader changed together.
 */
#include "internal/dataPlane/forwarding/link_status.h"

#include <gtest/gtest.h>

namespace zerla::forwarding {
namespace {

TEST(LinkStatusTest, JsonKeysInFieldOrderAndBack) {
  LinkStatus record{.Tx = 1,
                    .Rx = 2,
                    .TxPerSec = 3,
                    .RxPerSec = 4,
                    .Latency = 1.5,
                    .Jitter = 0.25,
                    .Status = "relay",
                    .Protocol = "QUIC",
                    .EndPoint = "192.0.2.1:4001",
                    .TunnelIP = "10.99.0.2",
                    .DailyTraffic = {.Tx = 10, .Rx = 20}};
  // Plain = calls to_json; with braces the library may wrap the value in a one-element array.
  nlohmann::ordered_json j = record;
  // The three unset strings still appear as "", since the writer leaves no key out. 1.5 and 0.25
  // are exact in binary and print as written.
  EXPECT_EQ(j.dump(),
            R"({"tx":1,"rx":2,"tx_per_sec":3,"rx_per_sec":4,"latency":1.5,"jitter":0.25,)"
            R"("status":"relay","protocol":"QUIC","endpoint":"192.0.2.1:4001",)"
            R"("tunnel_ip":"10.99.0.2","daily_traffic":{"tx":10,"rx":20},"device_name":"",)"
            R"("quality":"","os":""})");
  EXPECT_EQ(j.get<LinkStatus>(), record);
  // Take skips the null rx and the absent keys, so only Status differs from a default record.
  EXPECT_EQ(nlohmann::ordered_json::parse(R"({"status":"direct","rx":null})").get<LinkStatus>(),
            LinkStatus{.Status = "direct"});
}

TEST(LinkStatusTest, ReportFormsKeepTheirKeyOrder) {
  // The eight numbers all differ, so two swapped fields would show in the text.
  NeighborStatus neighbour{.Id = "12D3KooWpeer",
                           .Status = "direct",
                           .TX = 1,
                           .RX = 2,
                           .Latency = 3.5,
                           .Jitter = 0.5,
                           .Protocol = "QUIC",
                           .EndPoint = "127.0.0.1:4001",
                           .TunnelIP = "10.99.0.2",
                           .DailyTraffic = {.Tx = 4, .Rx = 5},
                           .HistoryDailyTraffic = {.Tx = 6, .Rx = 7},
                           .OS = "linux",
                           .DeviceName = "box",
                           .Quality = "Good"};
  nlohmann::ordered_json j = neighbour;
  EXPECT_EQ(j.dump(),
            R"({"id":"12D3KooWpeer","status":"direct","tx":1,"rx":2,"latency":3.5,"jitter":0.5,)"
            R"("protocol":"QUIC","endpoint":"127.0.0.1:4001","tunnel_ip":"10.99.0.2",)"
            R"("daily_traffic":{"tx":4,"rx":5},"history_daily_traffic":{"tx":6,"rx":7},)"
            R"("os":"linux","device_name":"box","quality":"Good"})");
  EXPECT_EQ(j.get<NeighborStatus>(), neighbour);

  // Both flags are true because false is their default: a reader that skipped one would otherwise
  // still compare equal.
  NodeStatus node{.TunnelIP = "10.99.0.1",
                  .OS = "linux",
                  .DeviceName = "box",
                  .DailyTraffic = {.Tx = 1, .Rx = 2},
                  .HistoryDailyTraffic = {.Tx = 3, .Rx = 4},
                  .Status = true,
                  .Portal = true};
  nlohmann::ordered_json n = node;
  EXPECT_EQ(n.dump(), R"({"tunnel_ip":"10.99.0.1","os":"linux","device_name":"box",)"
                      R"("daily_traffic":{"tx":1,"rx":2},"history_daily_traffic":{"tx":3,"rx":4},)"
                      R"("status":true,"portal":true})");
  EXPECT_EQ(n.get<NodeStatus>(), node);
}

}  // namespace
}  // namespace zerla::forwarding
