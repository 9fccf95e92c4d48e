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
  nlohmann::ordered_json j = record;
  EXPECT_EQ(j.dump(),
            R"({"tx":1,"rx":2,"tx_per_sec":3,"rx_per_sec":4,"latency":1.5,"jitter":0.25,)"
            R"("status":"relay","protocol":"QUIC","endpoint":"192.0.2.1:4001",)"
            R"("tunnel_ip":"10.99.0.2","daily_traffic":{"tx":10,"rx":20},"device_name":"",)"
            R"("quality":"","os":""})");
  EXPECT_EQ(j.get<LinkStatus>(), record);
  EXPECT_EQ(nlohmann::ordered_json::parse(R"({"status":"direct","rx":null})").get<LinkStatus>(),
            LinkStatus{.Status = "direct"});
}

}  // namespace
}  // namespace zerla::forwarding
