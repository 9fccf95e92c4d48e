// Feeds arbitrary bodies to every route of the data-plane API that takes one: the first byte
// picks the route, the rest is the body. Any answer is fine, as long as a refused body (503)
// reached no operation; a crash, a hang or a sanitizer report is not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "api/features/dataplane/testing/api_harness.h"

namespace {

namespace http = boost::beast::http;

struct BodyRoute {
  http::verb method;
  std::string_view path;
};

constexpr BodyRoute kRoutes[] = {
    {http::verb::post, "/node"},
    {http::verb::post, "/neighbor/add"},
    {http::verb::post, "/neighbor/edit/12D3KooWb"},
    {http::verb::post, "/neighbor/delete/12D3KooWb"},
    {http::verb::post, "/start"},
    {http::verb::post, "/stop"},
    {http::verb::post, "/restart"},
    {http::verb::post, "/status/enable"},
    {http::verb::post, "/relayaddrs"},
    {http::verb::post, "/portforwarding/add"},
    {http::verb::post, "/portforwarding/delete/web"},
    {http::verb::post, "/acl/mode/white_list"},
    {http::verb::post, "/acl"},
    {http::verb::delete_, "/acl"},
    {http::verb::post, "/services/edit"},
    {http::verb::post, "/mtu"},
    {http::verb::post, "/tunnelmode"},
    {http::verb::post, "/snat/enable"},
    {http::verb::post, "/routesubnettoexit"},
    {http::verb::post, "/exitnode/config/12D3KooWb"},
    {http::verb::post, "/lan/subnetsharing/config/12D3KooWb"},
    {http::verb::post, "/routetoexit/config/12D3KooWb"},
    {http::verb::post, "/config/rename/12D3KooWb"},
    {http::verb::post, "/portal/login"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const BodyRoute& route = kRoutes[data[0] % std::size(kRoutes)];
  zerla::features::dataplane::testing::ApiHarness api;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto answer = api.Send(route.method, route.path, body);
  if (answer.result_int() == 503 && !api.Calls().empty()) std::abort();
  return 0;
}
