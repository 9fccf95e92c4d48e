/*
 * Checks both outcomes of RedirectToAuthPage against the node stored by the fixture: one client at
 * the tunnel address, one outside it.
 */
#include "internal/dataPlane/auth/redirect.h"

#include <gtest/gtest.h>

#include "internal/dataPlane/auth/testing/portal_node.h"

namespace zerla::auth {
namespace {

namespace http = boost::beast::http;

using RedirectTest = testing::PortalNodeTest;

TEST_F(RedirectTest, TheTunnelAddressIsSentToThePortalWithTheWholeUrl) {
  http::response<http::string_body> response;
  ASSERT_TRUE(RedirectToAuthPage(response, "10.99.0.1", "http://example.com/a b?a=1&b=2"));
  EXPECT_EQ(response.result(), http::status::temporary_redirect);
  EXPECT_EQ(response[http::field::cache_control], "no-cache");
  // Port 8080 comes from the fixture, and the host has lost its "/24". The "&" before b=2 has to
  // arrive as %26, or b=2 would become a second query value of the portal page.
  EXPECT_EQ(response[http::field::location],
            "http://10.99.0.1:8080/zerlalink-portal.html?redirect="
            "http%3A%2F%2Fexample.com%2Fa+b%3Fa%3D1%26b%3D2");
}

TEST_F(RedirectTest, OthersGetOnlyTheCacheHeader) {
  http::response<http::string_body> response;
  EXPECT_FALSE(RedirectToAuthPage(response, "203.0.113.5", "http://example.com/"));
  EXPECT_EQ(response[http::field::cache_control], "no-cache");
  EXPECT_EQ(response.count(http::field::location), 0u);
  EXPECT_EQ(response.result(), http::status::ok) << "left as the caller made it";
}

}  // namespace
}  // namespace zerla::auth
