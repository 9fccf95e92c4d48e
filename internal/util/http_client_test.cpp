/*
 * Tests URL parsing as a pure function first, then the client over real loopback sockets. The
 * exchange test starts an HTTPTestServer in the same process, sends through HTTPClient::Do and
 * compares both ends: the result the client returned and the requests the server recorded.
 * Failures are told apart by error text and kind, once for a server that stays silent and once for
 * a port without a listener.
 */
#include "internal/util/http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "internal/util/testing/http_test_server.h"

namespace zerla::util {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::HTTPTestServer;
using ::testing::Not;
using ::testing::Pair;

TEST(ParseHTTPURLTest, AcceptsHTTPURLsAndRejectsTheRest) {
  struct Case {
    std::string url;
    std::string host;
    uint16_t port;
    std::string target;
    std::string host_header;
    // Null marks a URL that must parse; otherwise a fragment of the expected message, and the
    // fields above are not compared.
    const char* error;
  };
  const Case cases[] = {
      {"http://100.64.0.1:8080/api/v1/logs/create", "100.64.0.1", 8080, "/api/v1/logs/create",
       "100.64.0.1:8080", nullptr},
      {"HTTP://example.org", "example.org", 80, "/", "example.org", nullptr},
      {"http://h?x=1#frag", "h", 80, "/?x=1", "h", nullptr},
      {"http://[::1]:81/p?q#f", "::1", 81, "/p?q", "[::1]:81", nullptr},
      {"https://example.org/", "", 0, "", "", "only http:// is"},
      {"http://:80/", "", 0, "", "", "bad host"},
      {"http://user@h/", "", 0, "", "", "bad host"},
      {"http://h:65536/", "", 0, "", "", "bad port"},
      {"http://h:0/", "", 0, "", "", "bad port"},
      {"http://h:8x/", "", 0, "", "", "bad port"},
      {"http://[::1/", "", 0, "", "", "unclosed ["},
      {"http://h/a\r\nX-Injected: 1", "", 0, "", "", "control character or space"},
      {"http://h/a b", "", 0, "", "", "control character or space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ParseHTTPURL(c.url);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->target, c.target);
    EXPECT_EQ(got->host_header, c.host_header);
  }
}

TEST(HTTPClientTest, ExchangesARequestWithARealServer) {
  HTTPTestServer server([](const HTTPTestServer::Request& r) {
    return HTTPTestServer::Response{.status = r.target == "/missing" ? 404 : 200,
                                    .body = "echo:" + r.body};
  });
  HTTPClient client(std::chrono::seconds(10));

  auto ok = client.Do({.method = "POST",
                       .url = server.URL("/api/v1/logs/create"),
                       .body = R"([{"level":4}])",
                       .headers = {{"Content-Type", "application/json"}}});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"(echo:[{"level":4}])");

  auto missing =
      client.Do({.method = "GET", .url = server.URL("/missing"), .body = "", .headers = {}});
  ASSERT_TRUE(missing.has_value()) << missing.error().Message();
  // A 404 is still a completed exchange: Do returns a value and leaves the status to the caller.
  EXPECT_EQ(missing->status, 404);

  // The server records a request before it answers, so both are listed once the two calls have
  // returned.
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/logs/create");
  EXPECT_EQ(requests[0].body, R"([{"level":4}])");
  // The server lowers header names, hence "host"; the port belongs in the value because it is not
  // 80.
  EXPECT_THAT(requests[0].headers,
              Contains(Pair("host", fmt::format("127.0.0.1:{}", server.Port()))));
  EXPECT_THAT(requests[0].headers, Contains(Pair("content-type", "application/json")));
  // A GET without a body must leave the header out, not send a length of zero.
  EXPECT_THAT(requests[1].headers, Not(Contains(Pair("content-length", ::testing::_))));
}

TEST(HTTPClientTest, TimeOutBoundsAServerThatNeverAnswers) {
  // An empty optional makes the server keep the connection open, so the client meets silence
  // rather than a close.
  HTTPTestServer server([](const HTTPTestServer::Request&) { return std::nullopt; });
  HTTPClient client(std::chrono::milliseconds(200));
  auto started = std::chrono::steady_clock::now();
  auto got = client.Do({.method = "GET", .url = server.URL("/"), .body = "", .headers = {}});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().IsTimeout()) << got.error().Message();
  EXPECT_THAT(got.error().Message(), HasSubstr("i/o timeout"));
  // Far above the 200 ms limit, to leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(HTTPClientTest, RefusedDialIsAnError) {
  // A port that was just free: bound, read back and closed again.
  base::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays zero, so bind picks a free one and getsockname writes it back into the same
  // struct.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  probe.reset();

  auto got = HTTPClient(std::chrono::seconds(5))
                 .Do({.method = "GET",
                      .url = fmt::format("http://127.0.0.1:{}/", ntohs(addr.sin_port)),
                      .body = "",
                      .headers = {}});
  ASSERT_FALSE(got.has_value());
  // The port differs from run to run, so the expected text stops before it.
  EXPECT_THAT(got.error().Message(), HasSubstr("dial tcp 127.0.0.1:"));
  EXPECT_THAT(got.error().Message(), HasSubstr("connection refused"));
}

}  // namespace
}  // namespace zerla::util
