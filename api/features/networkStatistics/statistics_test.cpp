// The traffic feed behind a real management server, over the process-wide traffic series.
#include "api/features/networkStatistics/statistics.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/chan.h"
#include "internal/dataPlane/p2p/testing/ws_loopback.h"
#include "internal/webServer/server.h"

namespace zerla::features::networkStatistics {
namespace {

using nlohmann::json;
using p2p::testing::WsClient;

// Makes each sample predictable from its index: sample i has a time i * 1000 past the start, tx of
// `tx_base` + i and rx of 2 * i. The first tx in an answer thus tells both which series it came
// from and where the cut fell.
void Fill(network::Traffic& series, int samples, double tx_base) {
  series.Clear();
  for (int i = 0; i < samples; ++i) {
    series.Append(std::to_string(1700000000000 + i * 1000), tx_base + i, 2 * i);
  }
}

// The series belong to the process, so samples left by one test would show up in the next.
void ClearAll() {
  network::WANTraffic().Clear();
  network::ControlPlaneTunTraffic().Clear();
  network::DataPlaneTunTraffic().Clear();
}

// Runs each test against a real server on the loopback address, with one WebSocket client already
// connected to the feed.
class NetworkStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearAll();
    RegisterNetworkRoutes(engine_.Root().Group("/api/v1/network"));
    // Port "0" lets the system pick a free port, which is why the client asks the server for the
    // number.
    auto server = webServer::Server::Start(engine_, "0", changes_, {});
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
    client_ = std::make_unique<WsClient>();
    client_->ws.next_layer().connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server_->Port())});
    client_->ws.handshake("127.0.0.1:" + std::to_string(server_->Port()),
                          "/api/v1/network/statistics/ws");
  }
  // The client goes first, since the feed holds its thread until the client leaves; the series are
  // cleared once the server is gone.
  void TearDown() override {
    client_.reset();
    server_.reset();
    ClearAll();
  }

  // Sends `request` and reads one answer.
  json Ask(const std::string& request) {
    client_->ws.text(true);
    client_->ws.write(boost::asio::buffer(request));
    const std::optional<std::string> answer = client_->Read();
    // Without an answer this gives a JSON null, which equals none of the expected objects.
    return answer ? json::parse(*answer) : json();
  }

  // The engine and the channel are declared before the server that is started with them, so they
  // are destroyed after it.
  webServer::Engine engine_;
  base::Chan<std::string> changes_{0};
  std::unique_ptr<webServer::Server> server_;
  std::unique_ptr<WsClient> client_;
};

TEST_F(NetworkStatisticsTest, EachRequestGetsTheLastSamplesOfItsSeries) {
  Fill(network::WANTraffic(), 500, 0);
  Fill(network::ControlPlaneTunTraffic(), 20, 1000);
  Fill(network::DataPlaneTunTraffic(), 40, 5000);
  struct Case {
    const char* request;
    size_t samples;
    double first_tx;  // of the oldest sample answered
  };
  // The WAN series has 500 samples, so the default of 300 starts at index 200, a request for 7 at
  // 493, and one for 1000 gets them all from 0. The number just above INT64_MAX must also give
  // 500; if it wrapped to a negative, 300 would come back. The last 10 of the 40 data-plane
  // samples start at index 30, hence 5030.
  const Case cases[] = {
      {R"({"iface":"","time_length":0})", 300, 200},
      {R"({})", 300, 200},
      {R"({"iface":"","time_length":-5})", 300, 200},
      {R"({"iface":"","time_length":7})", 7, 493},
      {R"({"iface":"","time_length":1000})", 500, 0},
      {R"({"iface":"","time_length":9223372036854775808})", 500, 0},
      {R"({"iface":"cp-tun0","time_length":0})", 20, 1000},
      {R"({"iface":"dp-tun0","time_length":10})", 10, 5030},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const json got = Ask(c.request);
    EXPECT_EQ(got["status"], true);
    // Stops the test on a wrong size, because the checks below index the first element.
    ASSERT_EQ(got["time"].size(), c.samples);
    EXPECT_EQ(got["tx"].size(), c.samples);
    EXPECT_EQ(got["rx"].size(), c.samples);
    EXPECT_EQ(got["tx"][0], c.first_tx);
    EXPECT_TRUE(got["time"][0].is_string());
  }
}

TEST_F(NetworkStatisticsTest, ShortlyAfterStartTheWholeShortSeriesAnswers) {
  Fill(network::WANTraffic(), 3, 0);
  const json got = Ask(R"({"iface":"","time_length":0})");
  // Compares the complete answer; the integers match samples sent as floating-point numbers, since
  // the JSON library compares numbers by value.
  EXPECT_EQ(got, (json{{"time", {"1700000000000", "1700000001000", "1700000002000"}},
                       {"tx", {0, 1, 2}},
                       {"rx", {0, 2, 4}},
                       {"status", true}}));
}

TEST_F(NetworkStatisticsTest, AnUnknownInterfaceGetsThreeEmptyLists) {
  Fill(network::WANTraffic(), 5, 0);
  // An unknown name still gets an answer, with empty arrays rather than null and `status` true.
  EXPECT_EQ(Ask(R"({"iface":"eth9","time_length":0})"), (json{{"time", json::array()},
                                                              {"tx", json::array()},
                                                              {"rx", json::array()},
                                                              {"status", true}}));
}

// What is no request gets no answer and leaves the feed open: the next answer is the next
// request's.
TEST_F(NetworkStatisticsTest, MessagesThatAreNoRequestAreIgnored) {
  // The two series differ in length, so a reply to a message that should be ignored would be
  // noticed: the first Ask would read that reply and find 5 samples instead of 2.
  Fill(network::WANTraffic(), 5, 0);
  Fill(network::DataPlaneTunTraffic(), 2, 0);
  // These fail at different steps: no JSON at all, JSON that is no object, a wrong type for either
  // key, a fraction, and nesting deeper than the limit of 4. The key "a" alone would not be
  // refused, as unknown keys are not looked at.
  for (const char* ignored : {"hello", "", "[1]", R"({"iface":5})", R"({"time_length":"x"})",
                              R"({"time_length":1.5})", R"({"a":[[[[[[]]]]]]})"}) {
    client_->ws.text(true);
    client_->ws.write(boost::asio::buffer(std::string(ignored)));
  }
  // Two different requests in a row show that the feed is still open and that answers stay in step
  // with requests.
  EXPECT_EQ(Ask(R"({"iface":"dp-tun0"})")["time"].size(), 2u);
  EXPECT_EQ(Ask(R"({"iface":""})")["time"].size(), 5u);
}

}  // namespace
}  // namespace zerla::features::networkStatistics
