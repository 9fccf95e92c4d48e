/*
 * Checks how NewHTTPClient picks its timeout and how API2Struct turns answers into values or
 * errors. The requests are real HTTP exchanges with a local test server, either directly or
 * through a factory whose dialer redirects the connection. The installed factory is shared state
 * that outlives a test body, so the tests run on a fixture that clears it afterwards.
 */
#include "internal/util/api2struct.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/util/http_client_factory.h"
#include "internal/util/testing/http_test_server.h"

namespace zerla::util {
namespace {

using ::testing::HasSubstr;
using testing::HTTPTestServer;

struct Answer {
  bool status = false;
  int count = 0;
};
// The generated reader requires both keys: a missing one throws, which API2Struct reports as a
// decode error.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Answer, status, count)

// Removes any factory a test installed, whatever the test's outcome.
class FactoryTest : public ::testing::Test {
 protected:
  void TearDown() override { SetHTTPClientFactory(nullptr); }
};

using NewHTTPClientTest = FactoryTest;
using API2StructTest = FactoryTest;

TEST_F(NewHTTPClientTest, PlainClientDefaultsToTenSecondsFactoryKeepsTheTimeOut) {
  // Without a factory, zero and negative timeouts become ten seconds, while a positive one is
  // kept.
  EXPECT_EQ(NewHTTPClient(base::Duration::zero()).Timeout(), std::chrono::seconds(10));
  EXPECT_EQ(NewHTTPClient(std::chrono::seconds(-1)).Timeout(), std::chrono::seconds(10));
  EXPECT_EQ(NewHTTPClient(std::chrono::seconds(3)).Timeout(), std::chrono::seconds(3));

  SetHTTPClientFactory([](base::Duration timeout) { return HTTPClient(timeout); });
  // An installed factory gets the timeout as given, so zero stays zero; the ten-second default
  // belongs to the plain client only.
  EXPECT_EQ(NewHTTPClient(base::Duration::zero()).Timeout(), base::Duration::zero());
  EXPECT_EQ(NewHTTPClient(std::chrono::seconds(3)).Timeout(), std::chrono::seconds(3));

  SetHTTPClientFactory(nullptr);
  EXPECT_EQ(NewHTTPClient(base::Duration::zero()).Timeout(), std::chrono::seconds(10));
}

TEST_F(API2StructTest, ReplacedFactoryCarriesTheRequestThroughItsDialer) {
  HTTPTestServer server([](const HTTPTestServer::Request&) {
    return HTTPTestServer::Response{.status = 200, .body = R"({"status":true,"count":2})"};
  });
  std::atomic<int> dials = 0;
  // Like the tunnel: the controller's address is reached through a path of our own.
  SetHTTPClientFactory([&](base::Duration timeout) {
    return HTTPClient(
        timeout, [&](const std::string& host, uint16_t port, std::optional<base::Time> deadline) {
          EXPECT_EQ(host, "100.64.0.1");
          EXPECT_EQ(port, 8080);
          ++dials;
          return DialTCP("127.0.0.1", server.Port(), deadline);
        });
  });

  auto got =
      API2Struct<Answer>("POST", "http://100.64.0.1:8080/api/v1/x", "{}", std::chrono::seconds(5));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->status);
  EXPECT_EQ(got->count, 2);
  // Shows that the connection was made by the installed dialer, and just once.
  EXPECT_EQ(dials.load(), 1);
  // Must stop the test on failure, because the next line indexes the first request.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, "{}");
}

TEST_F(API2StructTest, AnswersAndTheirErrors) {
  struct Case {
    const char* path;
    int status;
    std::string body;
    // Without a value the case expects an error. The "/empty" case wants Answer{}, because an
    // empty 200 body is never parsed.
    std::optional<Answer> want;
    std::string error;  // exact for a status error, a substring for a decode error
  };
  // Declared before the server, whose handler holds a reference to it. "/wrong-type" is valid JSON
  // that fails only when "yes" is read as a bool, so it covers a different step than "/garbage".
  const Case cases[] = {
      {"/ok", 200, R"({"status":true,"count":7})", Answer{true, 7}, ""},
      {"/empty", 200, "", Answer{}, ""},
      {"/missing", 404, "404 page not found", std::nullopt, "404 page not found"},
      {"/broken", 500, R"({"error":"db"})", std::nullopt, R"({"error":"db"})"},
      {"/garbage", 200, "not json", std::nullopt, "decode answer of"},
      {"/wrong-type", 200, R"({"status":"yes","count":1})", std::nullopt, "decode answer of"},
  };
  HTTPTestServer server(
      [&](const HTTPTestServer::Request& r) -> std::optional<HTTPTestServer::Response> {
        for (const Case& c : cases) {
          if (r.target == c.path)
            return HTTPTestServer::Response{.status = c.status, .body = c.body};
        }
        // A path missing from the table gets a status no case uses, so a mistyped target fails its
        // case.
        return HTTPTestServer::Response{.status = 400, .body = ""};
      });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = API2Struct<Answer>("GET", server.URL(c.path), "", std::chrono::seconds(5));
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->status, c.want->status);
      EXPECT_EQ(got->count, c.want->count);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // A status error must equal the body exactly. A decode error ends in the JSON library's own
    // text, so only its fixed beginning is checked.
    if (c.status != 200) {
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace zerla::util
