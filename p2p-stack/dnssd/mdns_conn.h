#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/time.h"
#include "base/unique_fd.h"

namespace p2p::dnssd {

// The multicast DNS sockets of one responder or browser: UDP port 5353 for IPv4 (224.0.0.251)
// and IPv6 (ff02::fb), each group joined on every interface that is up and multicast-capable.
// The port is shared with other responders on the host (address and port reuse). Messages go
// out on one interface or on every joined one. Not thread-safe except Wake().
class MdnsConn {
 public:
  struct Received {
    base::Bytes message;
    int interface = 0;  // the index of the interface it came in on
    bool ipv6 = false;
  };

  // Opens both families. With `require_both`, failing to join one of them on any interface is
  // an error; otherwise only failing both is.
  [[nodiscard]] static base::Result<MdnsConn> Open(bool require_both);

  MdnsConn(MdnsConn&&) = default;
  MdnsConn& operator=(MdnsConn&&) = default;

  // Sends `message` out of `interface` in the family given, or (interface 0) out of every
  // joined interface of both families. Failures on single interfaces are left out: an
  // interface may go down at any time.
  void Send(base::ByteSpan message, int interface = 0, bool ipv6 = false);

  // Waits until a message comes, `deadline` passes (nullopt: no limit) or Wake() is called,
  // then returns every message that is waiting (possibly none), at most `max` of them.
  [[nodiscard]] std::vector<Received> Receive(std::optional<base::Time> deadline, size_t max = 64);

  // Makes a Receive that waits, or the next one, return at once. Thread-safe.
  void Wake();
  // Wake() as a function that stays safe to call after the connection is gone (for AfterFunc).
  [[nodiscard]] std::function<void()> Waker() const;

 private:
  struct Family {
    base::UniqueFd fd;
    std::vector<int> interfaces;  // where the group was joined
  };
  MdnsConn() = default;
  void SendOn(Family& family, bool ipv6, base::ByteSpan message, int interface);
  void Drain(Family& family, bool ipv6, std::vector<Received>& out, size_t max);

  Family v4_;
  Family v6_;
  std::shared_ptr<base::UniqueFd> wake_;  // an eventfd
};

}  // namespace p2p::dnssd
