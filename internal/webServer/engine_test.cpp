/*
 * Tests the engine without a socket: requests are built in memory and passed through Handle, and
 * the responses are compared. The fixture's handlers append to a shared trace, which shows which
 * of them ran and in what order. Separate tests call ClientIP and RequestContext directly, since
 * those need no routes.
 */
#include "internal/webServer/engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/webServer/testing/http_exchange.h"

namespace zerla::webServer {
namespace {

namespace http = boost::beast::http;
using testing::Handle;
using testing::MakeRequest;

struct Item {
  std::string Name;
  int Count = 0;
};
// The JSON library finds this by argument-dependent lookup when BindJSON<Item> converts the body,
// so it must stay in Item's namespace. at() throws on a missing key, which BindJSON turns into the
// 503 answer.
void from_json(const nlohmann::json& j, Item& item) {
  j.at("Name").get_to(item.Name);
  j.at("Count").get_to(item.Count);
}

class EngineTest : public ::testing::Test {
 protected:
  // The order of the calls is part of the test: "/items/:id" is added before the guard and must
  // stay free of it, while the POST route and the nested group come later and carry it.
  EngineTest() {
    engine_.Use([this](RequestContext&) { trace_.push_back("global"); });
    RouteGroup api = engine_.Root().Group("/api/v1");
    api.GET("/items/:id", [this](RequestContext& rc) {
      trace_.push_back("item " + rc.Param("id"));
      rc.Text(200, rc.Param("id"));
    });
    api.Use([this](RequestContext& rc) {
      trace_.push_back("guard");
      if (rc.Query("deny") == "1") {
        rc.Text(401, "no");
        rc.Abort();
      }
    });
    api.POST("/items", [this](RequestContext& rc) {
      trace_.push_back("post");
      auto item = rc.BindJSON<Item>();
      if (!item) return;
      rc.Text(200, item->Name + "/" + std::to_string(item->Count));
    });
    // The trailing slash here and the leading one in "/deep" must join into a single slash, or the
    // route below would not match.
    RouteGroup nested = api.Group("nested/");
    nested.GET("/deep/:a/:b",
               [](RequestContext& rc) { rc.Text(200, rc.Param("a") + rc.Param("b")); });
  }

  // Clears the trace first, so it holds the steps of the latest request alone.
  Response Send(http::verb method, std::string_view target, std::string body = "") {
    trace_.clear();
    return Handle(engine_, MakeRequest(method, target, {}, std::move(body)));
  }

  Engine engine_;
  std::vector<std::string> trace_;
};

TEST_F(EngineTest, RoutesParametersAndGroupMiddlewareInOrder) {
  EXPECT_EQ(Send(http::verb::get, "/api/v1/items/42?x=1").body(), "42");
  EXPECT_EQ(trace_, (std::vector<std::string>{"global", "item 42"})) << "added before the guard";

  EXPECT_EQ(Send(http::verb::post, "/api/v1/items", R"({"Name":"a","Count":3})").body(), "a/3");
  EXPECT_EQ(trace_, (std::vector<std::string>{"global", "guard", "post"}));

  // The body "{}" would fail to decode with 503, so the 401 also shows that the POST handler never
  // saw it.
  EXPECT_EQ(Send(http::verb::post, "/api/v1/items?deny=1", "{}").result_int(), 401u);
  EXPECT_EQ(trace_, (std::vector<std::string>{"global", "guard"})) << "the abort stops the chain";

  EXPECT_EQ(Send(http::verb::get, "/api/v1/nested/deep/x/y").body(), "xy");
  // A parameter takes one non-empty segment, no more.
  EXPECT_EQ(Send(http::verb::get, "/api/v1/items/4/2").result_int(), 404u);
  // The empty last segment does not fill ":id", and the form without the slash exists only for
  // POST, so there is no redirect either.
  EXPECT_EQ(Send(http::verb::get, "/api/v1/items/").result_int(), 404u);
}

TEST_F(EngineTest, TrailingSlashRedirectsAndUnmatchedRequests) {
  struct Case {
    http::verb method;
    const char* target;
    unsigned status;
    const char* location;
  };
  // A redirect needs a route of the same method at the other form of the path. It keeps the query,
  // and GET gets 301 where POST gets 307.
  const Case cases[] = {
      {http::verb::get, "/api/v1/items/7/", 301, "/api/v1/items/7"},
      {http::verb::get, "/api/v1/items/7/?a=b", 301, "/api/v1/items/7?a=b"},
      {http::verb::post, "/api/v1/items/", 307, "/api/v1/items"},
      {http::verb::put, "/api/v1/items/7/", 404, ""},  // no PUT route either way
      {http::verb::get, "/", 404, ""},
      {http::verb::get, "/unknown", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response response = Send(c.method, c.target);
    EXPECT_EQ(response.result_int(), c.status);
    // A missing field reads as an empty string, so "" in the table also asserts that no Location
    // was sent.
    EXPECT_EQ(response[http::field::location], c.location);
    if (c.status == 404) {
      EXPECT_EQ(response.body(), "404 page not found");
    }
  }
  engine_.NoRoute([](RequestContext& rc) { rc.Text(200, "fallback " + std::string(rc.Path())); });
  EXPECT_EQ(Send(http::verb::get, "/unknown?q=1").body(), "fallback /unknown");
  // The path has a GET route but none for DELETE, so it counts as unmatched.
  EXPECT_EQ(Send(http::verb::delete_, "/api/v1/items/7").body(), "fallback /api/v1/items/7");
  EXPECT_EQ(trace_, (std::vector<std::string>{"global"})) << "engine middleware runs for it too";
}

TEST_F(EngineTest, BodiesThatDoNotDecodeAnswer503WithTheDecodersText) {
  // 63 arrays around a number; the object wrapped around it further down brings the nesting to
  // exactly 64, the deepest that is allowed.
  const std::string depth_64 = std::string(63, '[') + "1" + std::string(63, ']');
  const std::string depth_65 = std::string(65, '[') + std::string(65, ']');
  struct Case {
    const char* name;
    std::string body;
    const char* text;  // in err_message
  };
  // "malformed" and "too deep" fail in the bounded parse, the other two in the conversion to Item.
  // Both ways must give the same kind of answer.
  const Case cases[] = {
      {"malformed", "{\"Name\":", "parse error"},
      {"wrong type", R"({"Name":1,"Count":2})", "type must be string"},
      {"missing key", R"({"Name":"a"})", "key 'Count' not found"},
      {"too deep", depth_65, "nests deeper than 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = Send(http::verb::post, "/api/v1/items", c.body);
    EXPECT_EQ(response.result_int(), 503u);
    // With exceptions off, a body that is no JSON gives a discarded value, which the assertion
    // below reports instead of throwing.
    auto json = nlohmann::json::parse(response.body(), nullptr, false);
    ASSERT_TRUE(json.is_object()) << response.body();
    EXPECT_EQ(json["status"], false);
    EXPECT_NE(json["err_message"].get<std::string>().find(c.text), std::string::npos)
        << json["err_message"];
    EXPECT_EQ(json["err_message"].get<std::string>().find("[json.exception"), std::string::npos);
  }
  // 64 levels are allowed: the value decodes, only its shape is wrong for Item.
  const Response deep = Send(http::verb::post, "/api/v1/items", "{\"x\":" + depth_64 + "}");
  EXPECT_EQ(deep.result_int(), 503u);
  // The complaint is about a key, not the depth, which proves that the parse itself went through.
  EXPECT_NE(deep.body().find("key 'Name' not found"), std::string::npos) << deep.body();
}

TEST(ClientIPTest, LoopbackIsTheOnlyTrustedProxy) {
  struct Case {
    const char* name;
    const char* remote;
    const char* forwarded_for;  // nullptr: no header
    const char* real_ip;
    const char* client;
  };
  // Each row gives the peer, the two headers and the expected client. The row with "junk" shows
  // that a bad rightmost entry discards the whole list, including the good address before it.
  const Case cases[] = {
      {"no headers", "127.0.0.1", nullptr, nullptr, "127.0.0.1"},
      {"forwarded", "127.0.0.1", "203.0.113.9", nullptr, "203.0.113.9"},
      {"rightmost non-loopback", "127.0.0.1", "198.51.100.1, 203.0.113.9, 127.0.0.1", nullptr,
       "203.0.113.9"},
      {"all loopback: the leftmost", "127.0.0.1", "127.0.0.1,127.0.0.1", nullptr, "127.0.0.1"},
      {"a bad entry ends the walk, then X-Real-IP", "127.0.0.1", "203.0.113.9, junk", "192.0.2.4",
       "192.0.2.4"},
      {"X-Real-IP alone", "127.0.0.1", nullptr, "2001:db8::1", "2001:db8::1"},
      {"unusable X-Real-IP", "127.0.0.1", nullptr, "nobody", "127.0.0.1"},
      {"untrusted peers name themselves", "192.0.2.7", "203.0.113.9", "203.0.113.9", "192.0.2.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = MakeRequest(http::verb::get, "/");
    // A null leaves the header out altogether, which is not the same as sending it empty.
    if (c.forwarded_for) request.set("X-Forwarded-For", c.forwarded_for);
    if (c.real_ip) request.set("X-Real-IP", c.real_ip);
    EXPECT_EQ(ClientIP(request, c.remote), c.client);
  }
}

TEST(RequestContextTest, QueryValuesAreDecoded) {
  const Request request = MakeRequest(http::verb::get, "/p?a=1&token=x%2By+z&b&a=2");
  // The context refers to the request, so the request is a named local that outlives it.
  RequestContext rc(request, Peer{.remote_ip = "127.0.0.1"}, base::Background());
  EXPECT_EQ(rc.Path(), "/p");
  EXPECT_EQ(rc.Query("a"), "1");
  // The escaped plus stays a plus, while the bare one becomes a space.
  EXPECT_EQ(rc.Query("token"), "x+y z");
  // A key without "=" reads the same as one that is absent.
  EXPECT_EQ(rc.Query("b"), "");
  EXPECT_EQ(rc.Query("missing"), "");
}

}  // namespace
}  // namespace zerla::webServer
