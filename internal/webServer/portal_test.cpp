/*
 * Checks which requests the portal answers from its embedded files, which it redirects and which
 * end in 404, and that a login reaches the data plane. Requests are built as values and handed to
 * an engine together with a peer, so the client's address is free to choose. One engine has an API
 * route with the fallback behind it, the other holds just what BuildPortalRouter installs; both
 * share one recording data plane. The portal counts as off until a test answers "LiveAuth" with
 * true, so checks of the off state come first.
 */
#include "internal/webServer/portal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/features/testing/recording_data_plane.h"
#include "internal/dataPlane/auth/testing/portal_node.h"
#include "internal/webServer/testing/http_exchange.h"

namespace zerla::webServer {
namespace {

namespace http = boost::beast::http;
using testing::Handle;
using ::testing::HasSubstr;
using testing::MakeRequest;

// The store's node sits at 10.99.0.1 with its HTTP server on 8080 (PortalNodeTest).
class PortalFallbackTest : public auth::testing::PortalNodeTest {
 protected:
  void SetUp() override {
    PortalNodeTest::SetUp();
    engine_.Root().GET("/api/v1/known", [](RequestContext& rc) { rc.Text(200, "known"); });
    // The fallback sees a request only when no route matches, so the route above keeps its own
    // answer.
    engine_.NoRoute(PortalFallback(ops_));
    BuildPortalRouter(portal_, ops_);
  }
  Response Send(const Engine& engine, http::verb method, std::string_view target,
                std::string_view client = "127.0.0.1", bool tls = false, std::string body = "") {
    Request request = MakeRequest(method, target, {{"Host", "10.99.0.1:8080"}}, std::move(body));
    const bool loopback = client == "127.0.0.1";
    return Handle(
        engine, request,
        Peer{.remote_ip = std::string(client), .local_port = 8080, .tls = tls && loopback});
  }

  features::testing::RecordingDataPlane ops_;
  Engine engine_;
  Engine portal_;
};

TEST_F(PortalFallbackTest, TheEmbeddedFilesAreServedForTheirPathsOnly) {
  struct Case {
    http::verb method;
    const char* path;
    unsigned status;
    const char* content_type;
  };
  // The 404s come about in two ways. A missing asset, or a path with ".." in it, is looked up in
  // the folder and not found, even though the page itself exists. /favicon.ico and the unknown API
  // path are no asset paths, so they go on to the portal redirect, which is off here.
  const Case cases[] = {
      {http::verb::get, "/zerlalink-portal.html", 200, "text/html; charset=utf-8"},
      {http::verb::get, "/assets/portal.js", 200, "text/javascript; charset=utf-8"},
      {http::verb::get, "/assets/portal.css", 200, "text/css; charset=utf-8"},
      {http::verb::get, "/assets/background.svg", 200, "image/svg+xml"},
      {http::verb::get, "/kalvoxa-icon.png", 200, "image/png"},
      {http::verb::get, "/kalvoxa-icon.svg", 200, "image/svg+xml"},
      {http::verb::get, "/assets/missing.js", 404, "text/plain; charset=utf-8"},
      {http::verb::get, "/missing.png", 404, "text/plain; charset=utf-8"},
      {http::verb::get, "/assets/../zerlalink-portal.html", 404, "text/plain; charset=utf-8"},
      {http::verb::get, "/favicon.ico", 404, "text/plain; charset=utf-8"},  // not an asset path
      {http::verb::get, "/api/v1/unknown", 404, "text/plain; charset=utf-8"},
  };
  // The embedded files do not depend on the scheme, so each case has to give the same answer over
  // both.
  for (bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (tls ? " over HTTPS" : " over HTTP"));
      const Response response = Send(engine_, c.method, c.path, "127.0.0.1", tls);
      EXPECT_EQ(response.result_int(), c.status);
      EXPECT_EQ(response[http::field::content_type], c.content_type);
      if (c.status == 404) {
        EXPECT_EQ(response.body(), "404 page not found");
      }
    }
  }
  const Response page = Send(engine_, http::verb::get, "/zerlalink-portal.html");
  EXPECT_THAT(page.body(), HasSubstr("<title>ZerlaLink Captive Portal</title>"));
  const EmbedFileSystem files = EmbedFolder(PortalFiles(), "dist");
  // The icon is in the folder under both names although the fallback does not serve .ico paths.
  // Two absent files would compare equal as well; the check below shows that this one is there,
  // and that the first argument has no say in it.
  EXPECT_EQ(files.Open("/favicon.ico"), files.Open("/kalvoxa-icon.ico"));
  EXPECT_TRUE(files.Exists("/ignored", "/favicon.ico"));
}

TEST_F(PortalFallbackTest, RangesOfAFile) {
  // The expected bodies are cut from the file itself, so a changed icon needs no new numbers as
  // long as it has at least 11 and at most 99999 bytes.
  const std::string whole(*EmbedFolder(PortalFiles(), "dist").Open("/kalvoxa-icon.svg"));
  const std::string size = std::to_string(whole.size());
  struct Case {
    const char* range;
    unsigned status;
    std::string body;
    std::string content_range;
  };
  // Both ends of a range count, so 0-3 is four bytes, and -5 means the last five. An end past the
  // file is cut to its last byte: for a file of 1000 bytes, 0-99999 becomes 0-999. Several ranges,
  // or a unit other than bytes, give the whole file with 200. A start past the end, a reversed or
  // unreadable range and an empty suffix give 416 with just the size.
  const Case cases[] = {
      {"bytes=0-3", 206, whole.substr(0, 4), "bytes 0-3/" + size},
      {"bytes=10-", 206, whole.substr(10),
       "bytes 10-" + std::to_string(whole.size() - 1) + "/" + size},
      {"bytes=-5", 206, whole.substr(whole.size() - 5),
       "bytes " + std::to_string(whole.size() - 5) + "-" + std::to_string(whole.size() - 1) + "/" +
           size},
      {"bytes=0-99999", 206, whole, "bytes 0-" + std::to_string(whole.size() - 1) + "/" + size},
      {"bytes=0-1,4-5", 200, whole, ""},
      {"items=0-1", 200, whole, ""},
      {"bytes=99999-", 416, "", "bytes */" + size},
      {"bytes=5-2", 416, "", "bytes */" + size},
      {"bytes=x-", 416, "", "bytes */" + size},
      {"bytes=-0", 416, "", "bytes */" + size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Request request = MakeRequest(http::verb::get, "/kalvoxa-icon.svg", {{"Range", c.range}});
    const Response response = Handle(engine_, request);
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response.body(), c.body);
    // A field that is not set reads as empty, so the 200 cases also check that no Content-Range is
    // sent.
    EXPECT_EQ(response[http::field::content_range], c.content_range);
  }
}

TEST_F(PortalFallbackTest, OtherRequestsTakeThePortalRedirectWhileThePortalIsOn) {
  // Off: nothing but 404.
  EXPECT_EQ(Send(engine_, http::verb::post, "/zerlalink-portal.html", "10.99.0.1").result_int(),
            404u);
  // From here on the portal is on for the rest of the test.
  ops_.Answer("LiveAuth", true);
  // Only GET is served from the folder, so a POST to the page's own path is redirected like any
  // other request.
  const Response redirect = Send(engine_, http::verb::post, "/zerlalink-portal.html", "10.99.0.1");
  EXPECT_EQ(redirect.result_int(), 307u);
  EXPECT_EQ(redirect[http::field::location],
            "http://10.99.0.1:8080/zerlalink-portal.html?redirect="
            "http%3A%2F%2F10.99.0.1%3A8080%2Fzerlalink-portal.html");
  // An .ico path is not looked up in the folder, so with the portal on the same GET that gave 404
  // before is now redirected.
  const Response icon = Send(engine_, http::verb::get, "/favicon.ico", "10.99.0.1");
  EXPECT_EQ(icon.result_int(), 307u);
  // A client the portal does not cover gets the unknown-route answer.
  const Response other = Send(engine_, http::verb::get, "/anything", "203.0.113.4");
  EXPECT_EQ(other.result_int(), 404u);
  EXPECT_EQ(other[http::field::cache_control], "no-cache");
  EXPECT_EQ(Send(engine_, http::verb::get, "/api/v1/known").body(), "known") << "routes win";
}

TEST_F(PortalFallbackTest, ThePortalRouterTakesTheLoginAndTheFallbackOnly) {
  const Response login = Send(portal_, http::verb::post, std::string(kPortalLoginRoute),
                              "192.0.2.50", false, R"({"Username":"u","Password":"p"})");
  EXPECT_EQ(login.result_int(), 200u);
  EXPECT_EQ(login.body(), R"({"status":true})");
  ASSERT_EQ(ops_.CallsOf("PortalLogin").size(), 1u);
  // Comparing the whole object shows that the handler adds the peer's address to the two fields of
  // the body and nothing else.
  EXPECT_EQ(ops_.CallsOf("PortalLogin")[0].args,
            (nlohmann::json{{"Username", "u"}, {"Password", "p"}, {"client_ip", "192.0.2.50"}}));

  // The call is still recorded when it fails, which is why the count below reaches two.
  ops_.Fail("PortalLogin", "controller unreachable");
  const Response failed = Send(portal_, http::verb::post, std::string(kPortalLoginRoute),
                               "192.0.2.50", false, R"({"Username":"u","Password":"p"})");
  EXPECT_EQ(failed.result_int(), 503u);
  EXPECT_THAT(failed.body(), HasSubstr("controller unreachable"));

  // This answer is 503 as well, so the status alone cannot tell a bad body from a failed login;
  // the call count does.
  EXPECT_EQ(Send(portal_, http::verb::post, std::string(kPortalLoginRoute), "192.0.2.50", false,
                 "{not json")
                .result_int(),
            503u);
  EXPECT_EQ(ops_.CallsOf("PortalLogin").size(), 2u) << "a body that does not decode does nothing";
  // The API route exists on the other engine only, and with the portal off the fallback answers
  // 404.
  EXPECT_EQ(Send(portal_, http::verb::get, "/api/v1/known", "192.0.2.50").result_int(), 404u);
  // The page is served even while the portal is off, since embedded files are looked up before any
  // redirect.
  EXPECT_EQ(Send(portal_, http::verb::get, "/zerlalink-portal.html", "192.0.2.50").result_int(),
            200u);
}

}  // namespace
}  // namespace zerla::webServer
