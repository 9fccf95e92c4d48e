/*
 * Drives sendLogToController against a loopback HTTP server, first directly and then at the end of
 * the whole path from an Info call through hook, queue and shipper. The fixture swaps the
 * process-wide client factory, so requests keep the controller's address while the connection goes
 * to the server. Tests set the connected flag themselves, and TearDown undoes both globals.
 */
#include "internal/logger/send_log.h"

#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/controller/state.h"
#include "internal/logger/controller_hook.h"
#include "internal/logger/testing/capture_output.h"
#include "internal/util/http_client_factory.h"
#include "internal/util/testing/http_test_server.h"

namespace zerla::logger {
namespace {

using util::testing::HTTPTestServer;

// A loopback intake standing in for the controller, reached the way the tunnel reaches it: the
// client factory's dialer sends the controller's address to our server.
class SendLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::SetHTTPClientFactory([this](base::Duration timeout) {
      return util::HTTPClient(timeout, [this](const std::string& host, uint16_t port,
                                              std::optional<base::Time> deadline) {
        // Records the address asked for before replacing it: the test can then check the real
        // target although nothing leaves the machine.
        dialed_ = fmt::format("{}:{}", host, port);
        return util::DialTCP("127.0.0.1", server_.Port(), deadline);
      });
    });
  }
  // The factory's lambda holds `this`, so it must be removed before the fixture is destroyed.
  void TearDown() override {
    util::SetHTTPClientFactory(nullptr);
    controller::ControllerConnected = false;
  }
  static LogEntery Sample() {
    LogEntery entry;
    entry.Level = 4;
    entry.Message = "tunnel up, module: controlplane, fn: link_monitor";
    entry.Function = "link_monitor";
    entry.CreatedAt = std::chrono::system_clock::now();
    return entry;
  }

  // Declared before server_, whose handler uses them: members are destroyed in reverse order, so
  // the server goes first.
  std::promise<void> first_request_;
  std::once_flag first_request_once_;
  HTTPTestServer server_{[this](const HTTPTestServer::Request&) {
    // A promise can be set once; a second set_value would throw, so later requests skip it.
    std::call_once(first_request_once_, [this] { first_request_.set_value(); });
    return HTTPTestServer::Response{.status = 200, .body = R"({"status":true})"};
  }};
  std::string dialed_;
};

TEST_F(SendLogTest, ConnectedControllerReceivesTheEntryAlone) {
  controller::ControllerConnected = true;
  sendLogToController(Sample());

  ASSERT_EQ(server_.Requests().size(), 1u);
  const HTTPTestServer::Request request = server_.Requests()[0];
  EXPECT_EQ(dialed_, "100.64.0.1:8080");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v1/logs/create");
  // The ordered type keeps the keys as they were sent; plain nlohmann::json would sort them and
  // the order check below would mean nothing.
  auto body = nlohmann::ordered_json::parse(request.body);
  ASSERT_TRUE(body.is_array());
  ASSERT_EQ(body.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body[0].items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("level", "message", "program", "function", "createdAt"));
  EXPECT_EQ(body[0]["level"], 4);
  EXPECT_EQ(body[0]["message"], "tunnel up, module: controlplane, fn: link_monitor");
  // Sample leaves Program unset, and the key is still sent, with an empty string.
  EXPECT_EQ(body[0]["program"], "");
  EXPECT_EQ(body[0]["function"], "link_monitor");
}

TEST_F(SendLogTest, InfoCallReachesTheIntakeThroughHookQueueAndShipper) {
  controller::ControllerConnected = true;
  LogQueue queue(kLogQueueCapacity, std::chrono::seconds(5));
  auto logger = std::make_shared<Logger>(std::make_unique<testing::CaptureOutput>(), Level::kInfo,
                                         std::make_unique<SyslogFormatter>("ZerlaAgent", nullptr));
  logger->AddHook(std::make_unique<ControllerHook>(queue));
  {
    // The inner block ends the shipper before the requests are counted. Its destructor waits for
    // the send in progress, so the fixture is not torn down under a running post.
    LogShipper shipper(queue, sendLogToController);
    EntryBuilder({{"module", "cli"}, {"fn", "up"}}, logger).Info("agent up");
    // The handler fulfils the promise on the server's side, so this waits for the arrival itself;
    // 10 s is only the limit for a failing run.
    ASSERT_EQ(first_request_.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
  }
  ASSERT_EQ(server_.Requests().size(), 1u);
  auto body = nlohmann::json::parse(server_.Requests()[0].body);
  EXPECT_EQ(body[0]["message"], "agent up, module: cli, fn: up");
  EXPECT_EQ(body[0]["level"], 4);
}

TEST_F(SendLogTest, DisconnectedControllerGetsNothing) {
  controller::ControllerConnected = false;
  sendLogToController(Sample());
  EXPECT_TRUE(server_.Requests().empty());
  // No address was dialed, so the entry was dropped before a connection was tried.
  EXPECT_TRUE(dialed_.empty());
}

}  // namespace
}  // namespace zerla::logger
