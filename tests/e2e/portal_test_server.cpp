// The browser tests' server: the real engine, CORS and portal fallback of the HTTP server, with
// the portal's login route, over the recording data plane. What the login answers is set on the
// command line, so a slow or refused login comes from the server as the page meets it:
//
//   zerla_portal_test_server ok|refuse|slow
//
// prints the port it listens on (127.0.0.1, one the system picks) and serves until its standard
// input closes. Each login it takes is printed as a JSON line of its arguments.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "api/features/testing/recording_data_plane.h"
#include "api/middleware/cors.h"
#include "base/chan.h"
#include "internal/webServer/portal.h"
#include "internal/webServer/run.h"

namespace {

using namespace zerla;

// The page gives up after 10 s; a slow login answers after that.
constexpr base::Duration kSlowLogin = base::seconds(13);

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "ok";
  features::testing::RecordingDataPlane ops;
  if (mode == "refuse") {
    ops.Answer(
        "PortalLogin",
        nlohmann::ordered_json{{"status", false}, {"err_message", "wrong user name or password"}});
  } else if (mode == "slow") {
    ops.Delay(kSlowLogin);
  } else if (mode != "ok") {
    std::cerr << "usage: zerla_portal_test_server ok|refuse|slow\n";
    return 2;
  }
  webServer::Engine engine;
  engine.Use(middleware::CORSMiddleware);
  engine.Root().POST(webServer::kPortalLoginRoute, [&ops](webServer::RequestContext& rc) {
    webServer::PortalLoginHandler(ops)(rc);
    const auto calls = ops.CallsOf("PortalLogin");
    if (!calls.empty()) std::cout << calls.back().args.dump() << std::endl;
  });
  base::Chan<std::string> port_changes(0);
  // No store here, and the page is reached on the loopback address only.
  webServer::ServerOptions options;
  options.portal_address = [] { return std::string(); };
  auto server = webServer::RunHttp(engine, ops, "0", std::move(options), port_changes);
  if (!server) {
    std::cerr << server.error().Message() << "\n";
    return 1;
  }
  std::cout << (*server)->Port() << std::endl;
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof(buf)) > 0) {
  }
  (*server)->Stop();
  return 0;
}
