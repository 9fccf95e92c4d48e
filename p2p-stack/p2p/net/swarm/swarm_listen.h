#pragma once

// OrderedListener: what a transport implements to listen before or after the others. The swarm
// starts listeners in ascending order; a transport without it counts as 0 (stream transports),
// the QUIC transport answers 1 and the WebRTC-direct transport 2.

namespace p2p::swarm {

class OrderedListener {
 public:
  virtual ~OrderedListener() = default;
  [[nodiscard]] virtual int ListenOrder() const = 0;
};

}  // namespace p2p::swarm
