/*
 * Runs requests through an engine with one open and one guarded route, and checks the answers of
 * the token rule; the last two tests call the token functions directly. The fixture's manual clock
 * both dates the claims and judges them, so expiry is exact and needs no waiting. Two tables split
 * the rule: one holds the Host at our own and varies client and token, the other keeps a loopback
 * client and varies Host and Origin.
 */
#include "api/middleware/auth_token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/middleware/cors.h"
#include "api/middleware/token.h"
#include "base/clock.h"
#include "internal/webServer/testing/http_exchange.h"
#include "p2p-stack/multiformats/multibase.h"

namespace zerla::middleware {
namespace {

namespace http = boost::beast::http;
namespace mf = p2p::multiformats;
using webServer::testing::Handle;
using webServer::testing::MakeRequest;

constexpr char kKey[] = "signing-key-of-the-test";
// Compared as exact text, so the order of the fields and the lack of spaces matter too.
constexpr char kRefusal[] = R"({"status":false,"err_message":"Unauthorized"})";

// Multibase puts one letter in front to name the encoding; a JWT segment is the bare base64url
// text, so substr(1) drops that letter.
std::string B64(std::string_view s) {
  return mf::MultibaseEncode(mf::Encoding::kBase64Url,
                             {reinterpret_cast<const uint8_t*>(s.data()), s.size()})
      .substr(1);
}

// A token whose header names `alg` but whose signature is no valid one of any method.
std::string ForeignMethodToken(std::string_view header_json, const nlohmann::json& claims) {
  // The last segment is proper base64url, so the token has the right shape and is turned down for
  // its method or signature, not for being unreadable.
  return B64(header_json) + "." + B64(claims.dump()) + "." + B64("not a signature");
}

class AuthTokenTest : public ::testing::Test {
 protected:
  AuthTokenTest() {
    auto s = std::make_shared<AuthSettings>();
    s->token = {.signing_key = kKey, .controller_user = "ctl", .controller_password = "ctl-pw"};
    s->tunnel_address = [] { return std::string("100.64.0.5"); };
    s->clock = &clock_;
    // Stored only once filled in, because settings_ points to const and the handlers share the
    // same object.
    settings_ = s;
    Build(engine_, settings_);
  }

  // The order of the calls is part of what is tested. CORS goes on the whole engine, so it also
  // answers for paths without a route. "/open" is added before the token check and stays outside
  // it; "/guarded" comes after and is covered.
  static void Build(webServer::Engine& engine, std::shared_ptr<const AuthSettings> settings) {
    engine.Use(CORSMiddleware);
    webServer::RouteGroup api = engine.Root().Group("/api/v1");
    api.GET("/open", [](webServer::RequestContext& rc) { rc.Respond(200, R"({"status":true})"); });
    api.Use(AuthTokenRequired(settings));
    api.GET("/guarded",
            [](webServer::RequestContext& rc) { rc.Respond(200, R"({"status":true})"); });
  }

  // Signs the claims with the fixture's key unless told otherwise. If signing fails, the test is
  // marked failed and goes on with an empty token.
  std::string Token(const nlohmann::json& claims, std::string_view alg = "HS256",
                    std::string_view key = kKey) {
    auto token = SignToken(claims, alg, key);
    EXPECT_TRUE(token.has_value());
    return token.value_or("");
  }
  // The claims exp and nbf are seconds since the epoch as a JSON number. A negative duration gives
  // a moment already past on the manual clock.
  double In(base::Duration d) {
    return std::chrono::duration<double>((clock_.WallNow() + d).time_since_epoch()).count();
  }

  // Declared before the settings and the engine, so it is destroyed after them: the settings hold
  // a bare pointer to it.
  base::ManualClock clock_;
  std::shared_ptr<const AuthSettings> settings_;
  webServer::Engine engine_;
};

TEST_F(AuthTokenTest, TokenCases) {
  // "alice" stands nowhere in the settings: a user's token passes on its signature, a text
  // password and an exp still ahead.
  const std::string user_token =
      Token({{"user", "alice"}, {"password", "pw"}, {"exp", In(base::hours(1))}});
  // These match the controller's name and password in the settings, which is why the token passes
  // without an exp.
  const std::string controller_token = Token({{"user", "ctl"}, {"password", "ctl-pw"}});
  struct Case {
    const char* name;
    const char* forwarded_for;  // nullptr: none
    std::string query_token;
    // Optional, so that a missing header and one with an empty text stay apart.
    std::optional<std::string> authorization;
    int status;
  };
  // Taken from a range reserved for documentation, so it can be no loopback or tunnel address.
  const char* const kRemote = "203.0.113.9";
  const Case cases[] = {
      {"loopback, no token", nullptr, "", std::nullopt, 200},
      {"loopback, a wrong token", nullptr, "", "garbage", 200},
      {"forwarded only through loopback", "127.0.0.1, 127.0.0.1", "", std::nullopt, 200},
      {"remote, no token", kRemote, "", std::nullopt, 401},
      {"remote, valid header", kRemote, "", user_token, 200},
      {"remote, Bearer and a valid token", kRemote, "", "Bearer " + user_token, 401},
      {"query wins over a valid header", kRemote, "wrong", user_token, 401},
      {"valid query, wrong header", kRemote, user_token, "wrong", 200},
      {"remote on the right of a loopback hop", "127.0.0.1, 203.0.113.9, 127.0.0.1", "",
       std::nullopt, 401},
      {"RS256", kRemote, "",
       ForeignMethodToken(R"({"alg":"RS256","typ":"JWT"})",
                          {{"user", "alice"}, {"password", "pw"}, {"exp", In(base::hours(1))}}),
       401},
      {"method none", kRemote, "",
       B64(R"({"alg":"none"})") + "." +
           B64(nlohmann::json{{"user", "ctl"}, {"password", "ctl-pw"}}.dump()) + ".",
       401},
      {"no method", kRemote, "", ForeignMethodToken(R"({"typ":"JWT"})", {{"user", "ctl"}}), 401},
      {"controller credentials without exp", kRemote, "", controller_token, 200},
      {"user credentials without exp", kRemote, "", Token({{"user", "alice"}, {"password", "pw"}}),
       401},
      {"exp one second past", kRemote, "",
       Token({{"user", "alice"}, {"password", "pw"}, {"exp", In(-base::seconds(1))}}), 401},
      {"no password, future exp", kRemote, "",
       Token({{"user", "alice"}, {"exp", In(base::hours(1))}}), 401},
      {"password not a text", kRemote, "",
       Token({{"user", "alice"}, {"password", 7}, {"exp", In(base::hours(1))}}), 401},
      {"exp not a number", kRemote, "",
       Token({{"user", "alice"}, {"password", "pw"}, {"exp", "tomorrow"}}), 401},
      {"nbf in the future", kRemote, "",
       Token({{"user", "alice"},
              {"password", "pw"},
              {"exp", In(base::hours(2))},
              {"nbf", In(base::hours(1))}}),
       401},
      {"HS384", kRemote, "",
       Token({{"user", "a"}, {"password", "b"}, {"exp", In(base::minutes(1))}}, "HS384"), 200},
      {"HS512", kRemote, "",
       Token({{"user", "a"}, {"password", "b"}, {"exp", In(base::minutes(1))}}, "HS512"), 200},
      {"signed with another key", kRemote, "",
       Token({{"user", "ctl"}, {"password", "ctl-pw"}}, "HS256", "other key"), 401},
      {"a signature cut short", kRemote, "",
       controller_token.substr(0, controller_token.size() - 2), 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = "/api/v1/guarded";
    // The token needs no escaping in the query, as base64url letters and dots are allowed there as
    // they are.
    if (!c.query_token.empty()) target += "?token=" + c.query_token;
    webServer::Request request = MakeRequest(http::verb::get, target, {{"Host", "127.0.0.1:8080"}});
    // Without this header the request counts as coming from loopback, which the first two rows
    // rely on.
    if (c.forwarded_for) request.set("X-Forwarded-For", c.forwarded_for);
    if (c.authorization) request.set(http::field::authorization, *c.authorization);
    const webServer::Response response = Handle(engine_, request);
    EXPECT_EQ(response.result_int(), static_cast<unsigned>(c.status));
    if (c.status == 401) {
      EXPECT_EQ(response.body(), kRefusal);
    }
  }
}

// No request here names a forwarded client, so all count as loopback and only Host, Origin and the
// token decide.
TEST_F(AuthTokenTest, LoopbackPassesOnlyForOurOwnSite) {
  const std::string token = Token({{"user", "ctl"}, {"password", "ctl-pw"}});
  struct Case {
    const char* name;
    const char* host;
    const char* origin;  // nullptr: none
    bool with_token;
    int status;
  };
  const Case cases[] = {
      {"our address", "127.0.0.1:8080", nullptr, false, 200},
      {"localhost, any case", "LocalHost:8080", nullptr, false, 200},
      {"the tunnel address", "100.64.0.5:8080", nullptr, false, 200},
      {"our own origin", "127.0.0.1:8080", "http://127.0.0.1:8080", false, 200},
      {"a page elsewhere", "127.0.0.1:8080", "http://198.51.100.7", false, 401},
      {"our host over https", "127.0.0.1:8080", "https://127.0.0.1:8080", false, 401},
      {"origin null", "127.0.0.1:8080", "null", false, 401},
      {"a rebound name", "evil.test:8080", nullptr, false, 401},
      {"another port", "127.0.0.1:9090", nullptr, false, 401},
      {"no port", "127.0.0.1", nullptr, false, 401},
      {"no host", "", nullptr, false, 401},
      {"a page elsewhere with a token", "127.0.0.1:8080", "http://198.51.100.7", true, 200},
      {"a rebound name with a token", "evil.test:8080", nullptr, true, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webServer::Request request = MakeRequest(
        http::verb::get, c.with_token ? "/api/v1/guarded?token=" + token : "/api/v1/guarded");
    // An empty text in the table means that no Host is set, not that an empty one is sent.
    if (*c.host != '\0') request.set(http::field::host, c.host);
    if (c.origin) request.set(http::field::origin, c.origin);
    EXPECT_EQ(Handle(engine_, request).result_int(), static_cast<unsigned>(c.status));
  }
}

// The foreign Host alone would cost this request a 401 on "/guarded"; here it must not matter.
TEST_F(AuthTokenTest, RoutesAddedBeforeTheMiddlewareStayOpen) {
  webServer::Request request = MakeRequest(
      http::verb::get, "/api/v1/open", {{"Host", "evil.test:8080"}, {"X-Real-IP", "203.0.113.9"}});
  EXPECT_EQ(Handle(engine_, request).result_int(), 200u);
}

// Browsers send a preflight without credentials, so asking it for a token would block every
// cross-origin call that needs one. "/nowhere" has no route and must still get 204.
TEST_F(AuthTokenTest, OptionsAnswers204WithTheCorsHeadersWithoutAToken) {
  for (const char* path : {"/api/v1/guarded", "/nowhere"}) {
    SCOPED_TRACE(path);
    webServer::Request request =
        MakeRequest(http::verb::options, path,
                    {{"Host", "evil.test:8080"}, {"X-Forwarded-For", "203.0.113.9"}});
    const webServer::Response response = Handle(engine_, request);
    EXPECT_EQ(response.result_int(), 204u);
    EXPECT_EQ(response.body(), "");
    EXPECT_EQ(response["Access-Control-Allow-Origin"], "*");
    EXPECT_EQ(response["Access-Control-Allow-Credentials"], "false");
    EXPECT_EQ(response["Access-Control-Allow-Headers"],
              "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, "
              "accept, origin, Cache-Control, X-Requested-With");
    // The uneven spacing is part of the expected text, since the header is compared as a whole.
    EXPECT_EQ(response["Access-Control-Allow-Methods"],
              "POST,HEAD,PATCH, OPTIONS, GET, PUT,DELETE");
  }
  // Every other answer carries them too, a refusal included.
  webServer::Request refused =
      MakeRequest(http::verb::get, "/api/v1/guarded", {{"X-Forwarded-For", "203.0.113.9"}});
  // Without this header a page on another origin could not read the status and message of the
  // refusal.
  EXPECT_EQ(Handle(engine_, refused)["Access-Control-Allow-Origin"], "*");
}

// Each row leaves out one setting and then signs with that same set, so key and claims agree with
// the settings. The refusal can then come only from the missing setting.
TEST(VerifyTokenTest, MissingSettingsRefuseEveryToken) {
  const base::WallTime now = base::RealClock().WallNow();
  const double exp =
      std::chrono::duration<double>((now + base::hours(1)).time_since_epoch()).count();
  struct Case {
    const char* name;
    TokenSettings settings;
  };
  const Case cases[] = {
      {"no signing key",
       {.signing_key = "", .controller_user = "ctl", .controller_password = "pw"}},
      {"no controller user",
       {.signing_key = "k", .controller_user = "", .controller_password = "pw"}},
      {"no controller password",
       {.signing_key = "k", .controller_user = "ctl", .controller_password = ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // First the controller's own pair without an exp, then an ordinary user with an hour left;
    // with complete settings both kinds pass.
    for (const nlohmann::json& claims :
         {nlohmann::json{{"user", c.settings.controller_user},
                         {"password", c.settings.controller_password}},
          nlohmann::json{{"user", "alice"}, {"password", "x"}, {"exp", exp}}}) {
      auto token = SignToken(claims, "HS256", c.settings.signing_key);
      ASSERT_TRUE(token.has_value());
      EXPECT_FALSE(VerifyToken(*token, c.settings, now)) << claims.dump();
    }
  }
}

// The error must name the method, although neither token carries a valid signature, so the method
// is reported ahead of the signature.
TEST(ParseTokenTest, ForeignMethodsNameTheirMethod) {
  const base::WallTime now = base::RealClock().WallNow();
  auto rs = ParseToken(ForeignMethodToken(R"({"alg":"RS256"})", {{"user", "a"}}), "k", now);
  ASSERT_FALSE(rs.has_value());
  EXPECT_EQ(rs.error().Message(), "unexpected signing method: RS256");
  // The closing dot keeps the third segment, empty for "none", so the token still has three parts
  // and fails on its method.
  auto none = ParseToken(B64(R"({"alg":"none"})") + "." + B64("{}") + ".", "k", now);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "unexpected signing method: none");
  // No token at all, two parts, four parts, and three parts that are not base64url; only the
  // refusal is checked, not its text.
  for (const char* broken : {"", "a.b", "a.b.c.d", "!!.??.**"}) {
    EXPECT_FALSE(ParseToken(broken, "k", now).has_value()) << broken;
  }
}

}  // namespace
}  // namespace zerla::middleware
