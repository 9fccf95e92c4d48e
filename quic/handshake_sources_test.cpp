/*
 * Checks which address pairs keyOf maps to one key, across IPv4, IPv4-mapped and IPv6 forms. The
 * ports differ in every comparison, so a key that included the port would fail the pairs marked as
 * equal.
 */
#include "quic/handshake_sources.h"

#include <gtest/gtest.h>

#include <string>

namespace quic {
namespace {

// Dereferences the parse result unchecked, so ip must be a valid address literal.
base::Endpoint At(const char* ip, uint16_t port = 443) { return *base::Endpoint::FromIP(ip, port); }

TEST(HandshakeSourcesTest, OneHostIsOneSource) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", true},  // ports differ below
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},  // one /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},  // mapped IPv4 is not cut to /64
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(handshakeSources::keyOf(At(c.a, 1000)) == handshakeSources::keyOf(At(c.b, 2000)),
              c.same);
  }
}

}  // namespace
}  // namespace quic
