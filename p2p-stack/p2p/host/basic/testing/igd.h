#pragma once

// A fake IGD that describes itself as an Internet gateway with one WAN IP connection service.

#include "p2p-stack/p2p/net/nat/internal/nat/testing/fake_gateway.h"

namespace p2p::basic::testing {

inline void DescribeAsGateway(internal::nat::testing::FakeIGD& igd) {
  igd.descriptions["/d.xml"] =
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
      "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
      "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1"
      "</serviceType><controlURL>/ctl</controlURL></service></serviceList></device></root>";
  const char* wan = "urn:schemas-upnp-org:device:WANConnectionDevice:1";
  igd.answers = {{wan, wan, "{HTTP}/d.xml"}};
}

}  // namespace p2p::basic::testing
