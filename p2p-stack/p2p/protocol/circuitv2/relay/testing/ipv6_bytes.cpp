/*
 * Turns IPv6 text into a 16-byte array for tests.
 */
#include "p2p-stack/p2p/protocol/circuitv2/relay/testing/ipv6_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/endpoint.h"

namespace p2p::relay::testing {

IPv6Bytes V6(const char* text) {
  IPv6Bytes out{};
  const auto ep = base::Endpoint::FromIP(text, 0);
  // The size check also keeps copy_n below from reading past the end of a shorter address.
  if (!ep || ep->IPBytes().size() != 16) {
    ADD_FAILURE() << "not an IPv6 address: " << text;
    return out;
  }
  std::copy_n(ep->IPBytes().begin(), 16, out.begin());
  return out;
}

}  // namespace p2p::relay::testing
