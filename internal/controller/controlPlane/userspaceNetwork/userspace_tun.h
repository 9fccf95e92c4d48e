#pragma once

// The control plane's tunnel device cp-tun0: no device on the host, but a user-space TCP/IP
// stack that owns the agent's tunnel address. Reads yield the packets the stack sends, writes
// deliver packets to it; HTTP clients dial through it.
// Threading: thread-safe (the stack is); Close may race with blocked reads, which then fail.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "internal/tcpip/stack.h"
#include "internal/util/http_client.h"

namespace zerla::userspaceNetwork {

class UserspaceTUN {
 public:
  explicit UserspaceTUN(std::unique_ptr<tcpip::Stack> stack, int mtu, std::string ip_addr)
      : Iface(std::move(stack)), MTU(mtu), ipAddr(std::move(ip_addr)) {}

  // A client with the overall time-out `timeout` whose connections go through the stack.
  [[nodiscard]] util::HTTPClient HTTPClient(base::Duration timeout) const;
  // Closes the stack: blocked reads and every connection fail from then on. Idempotent.
  void Close() { Iface->Close(); }

  const std::unique_ptr<tcpip::Stack> Iface;
  const int MTU;
  const std::string ipAddr;  // with its prefix length, as given to New
};

// `name` is not used: the interface has no name on the host. `address` is "a.b.c.d/len": the
// text before the first "/" must be an IPv4 address. Resolves through 8.8.8.8.
[[nodiscard]] base::Result<std::shared_ptr<UserspaceTUN>> New(std::string_view name,
                                                              std::string_view address, int mtu);

}  // namespace zerla::userspaceNetwork
