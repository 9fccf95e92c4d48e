/*
 * Tests the controller query and the periodic check against a local HTTP server. The HTTP client
 * factory is replaced so that dialling the controller's address leads to that server, and the
 * seams record their calls in a channel. Tests of the query call it directly and compare results
 * or errors. Tests of the loop run it in a task on a manual clock and read the recorded calls in
 * order, which also tells them how far a check has got.
 */
#include "internal/dataPlane/agentToController/neighbor_leave.h"

#include <atomic>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/dataPlane/cfg/peers.h"
#include "internal/dataPlane/cfg/testing/temp_store.h"
#include "internal/util/http_client_factory.h"
#include "internal/util/testing/http_test_server.h"
#include "internal/util/url_query.h"

namespace zerla::agentToController {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using util::testing::HTTPTestServer;

constexpr std::string_view kListing =
    R"({"deviceList":[{"peerId":"peer-a","name":"x"},{"peerId":"peer-b"}],"status":true})";

// A fake controller reached through the client factory, as the tunnel would reach it, and seams
// that record what the check does.
class NeighborLeaveTest : public ::testing::Test {
 protected:
  // Installs a factory whose dial step checks the fixed controller address and port, then connects
  // to the test server instead. The code under test thus runs unchanged down to the dial.
  NeighborLeaveTest() {
    util::SetHTTPClientFactory([this](base::Duration timeout) {
      return util::HTTPClient(timeout, [this](const std::string& host, uint16_t port,
                                              std::optional<base::Time> deadline) {
        EXPECT_EQ(host, "100.64.0.1");
        EXPECT_EQ(port, 8080);
        return util::DialTCP("127.0.0.1", server_.Port(), deadline);
      });
    });
    seams_.controller_connected = [this] {
      // The flag is read before the call is recorded. Once a test has seen "connected?", it may
      // change the flag without altering the answer already given; "running?" works the same way.
      bool connected = connected_.load();
      seam_calls_.TryPush("connected?");
      return connected;
    };
    seams_.control_plane = [this] { return link_; };
    // The unlisted ID sits between two listed ones, so a walk that stopped at the first match or
    // the first miss would be noticed.
    seams_.stored_neighbors = [] { return std::vector<std::string>{"peer-a", "gone", "peer-b"}; };
    seams_.data_plane_running = [this] {
      bool running = running_.load();
      seam_calls_.TryPush("running?");
      return running;
    };
    seams_.delete_neighbor = [this](const std::string& id) { seam_calls_.TryPush("delete " + id); };
  }
  // The factory is shared by the process and captures this fixture, so it must not outlive it.
  ~NeighborLeaveTest() override { util::SetHTTPClientFactory(nullptr); }

  // Waits up to ten seconds of real time for the next recorded call. "nothing" makes a missing
  // call a readable mismatch instead of a hang.
  std::string NextSeamCall() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    auto call = seam_calls_.Pop(ctx);
    cancel();
    return call ? *call : "nothing";
  }

  void Answer(int status, std::string body) {
    std::lock_guard lock(answer_mu_);
    answer_ = {.status = status, .body = std::move(body)};
  }

  base::Mutex answer_mu_;
  HTTPTestServer::Response answer_{.status = 200, .body = std::string(kListing)};
  // Declared after the lock and the answer its handler uses, so it is built after them and
  // destroyed before them.
  HTTPTestServer server_{[this](const HTTPTestServer::Request&) {
    std::lock_guard lock(answer_mu_);
    return std::optional(answer_);
  }};
  std::atomic<bool> connected_ = true;
  std::atomic<bool> running_ = true;
  std::optional<ControlPlaneLink> link_ = ControlPlaneLink{"100.64.0.5/10", true};
  // TryPush does not wait, so a seam cannot hold up the check; the capacity is well above the few
  // calls a test makes.
  base::Chan<std::string> seam_calls_{64};
  NeighborLeaveSeams seams_;
};

TEST_F(NeighborLeaveTest, QueriesTheListingByTunnelAddress) {
  auto listed = getDeviceListByCPIP(seams_);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_THAT(*listed, ElementsAre("peer-a", "peer-b"));
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The address goes out without its /10 suffix.
  EXPECT_EQ(requests[0].target, "/api/v2/inventory/listbyip?model=ZerlaAgent&vpnIP=100.64.0.5");
  EXPECT_THAT(requests[0].headers, ::testing::Contains(std::pair<std::string, std::string>(
                                       "accept", "application/json")));
}

// Each case breaks one precondition and leaves the others met, so the message names the one that
// stopped the query. The request count is checked after all four, showing that none got as far as
// the server.
TEST_F(NeighborLeaveTest, MissingPreconditionsAskNothing) {
  struct Case {
    bool connected;
    std::optional<ControlPlaneLink> link;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {false, ControlPlaneLink{"100.64.0.5/10", true},
            "agent is not connected to any controller"},
           {true, std::nullopt, "agent control plane is not initialized"},
           {true, ControlPlaneLink{"", true}, "agent control plane IP is not set"},
           {true, ControlPlaneLink{"100.64.0.5/10", false},
            "userspace tunnel device is not initialized"},
       }) {
    connected_ = c.connected;
    link_ = c.link;
    auto listed = getDeviceListByCPIP(seams_);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().Message(), c.error);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

// Covers the ways an answer can fail to be a list. The last case sends a perfectly good listing
// with status 500, which must still be refused.
TEST_F(NeighborLeaveTest, OnlyASuccessfulNonEmptyListingIsAListing) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {404, "404 page not found", "controller API endpoint not found"},
           {200, "<html>", "failed to parse inventory list response: "},
           {200, R"({"deviceList":[],"status":true})", "no device found in controller"},
           {200, R"({"deviceList":null,"status":true})", "no device found in controller"},
           {200, R"({"status":false,"err_message":"no such network"})", "no such network"},
           {200, R"({"status":false})", "inventory list request failed"},
           {500, std::string(kListing), "unexpected status code 500"},
       }) {
    Answer(c.status, c.body);
    auto listed = getDeviceListByCPIP(seams_);
    ASSERT_FALSE(listed.has_value()) << c.body;
    // Only the start is compared, since a parse failure goes on with the decoder's own text.
    EXPECT_THAT(listed.error().Message(), ::testing::StartsWith(c.error)) << c.body;
  }
}

TEST_F(NeighborLeaveTest, UnreachableControllerIsASendFailure) {
  // Replaces the fixture's factory with one whose dial fails. The fixture's destructor clears this
  // one as well.
  util::SetHTTPClientFactory([](base::Duration timeout) {
    return util::HTTPClient(
        timeout,
        [](const std::string&, uint16_t,
           std::optional<base::Time>) -> base::Result<std::unique_ptr<util::Conn>> {
          return std::unexpected(base::Error("tunnel down"));
        });
  });
  auto listed = getDeviceListByCPIP(seams_);
  ASSERT_FALSE(listed.has_value());
  EXPECT_THAT(listed.error().Message(), HasSubstr("failed to send request: "));
  EXPECT_THAT(listed.error().Message(), HasSubstr("tunnel down"));
}

// Adds the running loop, with time moved by hand, so a check happens only when a test advances the
// clock.
class NeighborLeaveLoopTest : public NeighborLeaveTest {
 protected:
  void Start() {
    loop_ = std::make_unique<base::Task>(
        [this](const base::Context& ctx) { CheckIfNeighborLeaveController(ctx, seams_, clock_); });
    // Waits for the loop's ticker to be armed. Were the clock advanced before that, the period
    // would be counted from the later time and the first check would come late.
    ASSERT_TRUE(clock_.AwaitTimers(1, std::chrono::seconds(10)));
  }
  ~NeighborLeaveLoopTest() override { loop_.reset(); }  // cancels and joins before the clock goes

  base::ManualClock clock_;
  std::unique_ptr<base::Task> loop_;
};

TEST_F(NeighborLeaveLoopTest, DeletesUnlistedNeighboursOnlyWhileThePlaneRuns) {
  running_ = false;
  Start();
  // One second short of the period; the next advance completes it.
  clock_.Advance(std::chrono::seconds(9));
  EXPECT_TRUE(server_.Requests().empty());  // the first check comes after one period

  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(NextSeamCall(), "connected?");
  EXPECT_EQ(NextSeamCall(), "running?");  // "gone" is only logged while the plane is stopped

  // Changing the flag is sound here: "running?" has been recorded, so the last check has already
  // read it, and only one stored neighbour is unlisted to ask about.
  running_ = true;
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(NextSeamCall(), "connected?");
  EXPECT_EQ(NextSeamCall(), "running?");
  EXPECT_EQ(NextSeamCall(), "delete gone");

  // With no controller the query fails before sending, so the server still has the two requests of
  // the earlier checks and no further seam is called.
  connected_ = false;
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(NextSeamCall(), "connected?");
  EXPECT_EQ(server_.Requests().size(), 2u);
  EXPECT_EQ(seam_calls_.TryPop(), std::nullopt);
}

// A good listing under status 500 must not lead to a deletion.
TEST_F(NeighborLeaveLoopTest, AFailedAnswerDeletesNothing) {
  Answer(500, std::string(kListing));
  Start();
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(NextSeamCall(), "connected?");
  // The second tick is what proves the first check did nothing more. Checks run one after another,
  // so a "running?" or "delete" from the first would come out ahead of this "connected?".
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(NextSeamCall(), "connected?");
  EXPECT_EQ(seam_calls_.TryPop(), std::nullopt);
}

using StoredNeighborsTest = cfg::testing::TempStoreTest;

TEST_F(StoredNeighborsTest, TheStoredPeerIDsInOrder) {
  EXPECT_TRUE(StoredNeighborIDs().empty());  // no table yet reads as none
  // Added as peer-b, then peer-a, but expected back as peer-a, peer-b: the stored order is not the
  // order of adding.
  for (const char* id : {"peer-b", "peer-a"}) {
    ASSERT_TRUE(
        cfg::SetupPeer2Cfg("add", cfg::PeerSetup{.Id = id, .IpAddr = "100.64.0.9"}).has_value());
  }
  EXPECT_THAT(StoredNeighborIDs(), ElementsAre("peer-a", "peer-b"));
}

}  // namespace
}  // namespace zerla::agentToController
