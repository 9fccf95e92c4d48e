#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"

namespace p2p::dnssd {

// One DNS-SD service instance: what a responder registers and what a browser finds.
struct ServiceInstance {
  std::string instance;  // "abc123"
  std::string service;   // "_p2p._udp"
  std::string domain;    // "local"
  std::string host;      // the host name without the domain ("abc123")
  uint16_t port = 0;
  std::vector<base::Bytes> addresses;  // 4-byte IPv4 and 16-byte IPv6 addresses
  std::vector<std::string> txt;

  // "<service>.<domain>" and "<instance>.<service>.<domain>", "<host>.<domain>".
  [[nodiscard]] std::string ServiceName() const { return service + "." + domain; }
  [[nodiscard]] std::string InstanceName() const { return instance + "." + ServiceName(); }
  [[nodiscard]] std::string HostName() const { return host + "." + domain; }
};

}  // namespace p2p::dnssd
