/*
 * Registers the system route on a local engine and sends the same GET twice; the body is compared
 * as exact text, with its keys in alphabetical order and not in the order to_json lists them.
 */
#include "api/features/system/system_info.h"

#include <gtest/gtest.h>

#include "internal/webServer/testing/http_exchange.h"

namespace zerla::features::system {
namespace {

TEST(SystemInfoTest, AlwaysTheSameFourValues) {
  webServer::Engine engine;
  RegisterSystemRoutes(engine.Root().Group("/api/v1/system"));
  for (int i = 0; i < 2; ++i) {
    const webServer::Response got = webServer::testing::Handle(
        engine,
        webServer::testing::MakeRequest(boost::beast::http::verb::get, "/api/v1/system/info"));
    EXPECT_EQ(got.result_int(), 200u);
    EXPECT_EQ(
        got.body(),
        R"({"mode":"zerla-agent","status":true,"system_model":"ZerlaAgent","version":"1.1.2"})");
  }
}

}  // namespace
}  // namespace zerla::features::system
