// Feeds arbitrary bytes to a management server over a real connection: the parser's bounds, the
// engine's routing, redirects and middleware, the token check and the upgrade hand-over. Any
// answer or a close is fine; a crash, a hang or a sanitizer report is not.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "api/middleware/auth_token.h"
#include "api/middleware/cors.h"
#include "base/chan.h"
#include "internal/webServer/server.h"
#include "internal/webServer/testing/http_exchange.h"

namespace {

using namespace zerla;

struct Target {
  Target() {
    auto settings = std::make_shared<middleware::AuthSettings>();
    settings->token = {.signing_key = "k", .controller_user = "u", .controller_password = "p"};
    engine.Use(middleware::CORSMiddleware);
    engine.UseForUpgrades(middleware::WebSocketOriginCheck(settings));
    webServer::RouteGroup api = engine.Root().Group("/api/v1");
    api.Use(middleware::AuthTokenRequired(settings));
    api.POST("/echo/:id", [](webServer::RequestContext& rc) {
      auto body = rc.BindJSON<nlohmann::json>();
      if (body) rc.Respond(200, body->dump());
    });
    api.GET("/guarded/", [](webServer::RequestContext& rc) { rc.Text(200, rc.Query("token")); });
    api.WebSocket("/ws", [](base::UniqueFd, const webServer::Request&, const base::Context&) {});
    engine.NoRoute([](webServer::RequestContext& rc) { webServer::NotFound(rc); });
    server = std::move(*webServer::Server::Start(engine, "0", changes, {}));
  }
  webServer::Engine engine;
  base::Chan<std::string> changes{0};
  std::unique_ptr<webServer::Server> server;
};

Target* target = nullptr;

}  // namespace

extern "C" void FuzzTargetTearDown() {
  delete target;
  target = nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (target == nullptr) target = new Target();
  (void)webServer::testing::Exchange(target->server->Port(),
                                     std::string_view(reinterpret_cast<const char*>(data), size),
                                     true, base::seconds(15));
  return 0;
}
