#pragma once

// The inbound side of the exchange for one run of the agent-to-agent module: every
// "/dataplane/v1/agenttoagent" stream from a neighbour is read whole (within its bound), decoded
// and answered from the node's own settings; an info is stored as the sender's copy. Streams of
// any other peer (a relay, a bootstrap or DHT peer, a stranger found by mDNS) are reset unread:
// a request may point this node's traffic at an exit, so only stored or joined neighbours ask.
// Log entries carry fn "recv_handler".
// Threading: RecvHandler runs on the host's stream tasks, many at once.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "internal/dataPlane/agentToAgent/ctl_msg.h"
#include "internal/dataPlane/agentToAgent/exchange.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "p2p-stack/core/network/network.h"

namespace zerla::agentToAgent {

inline constexpr size_t kMaxDeviceName = 64;

// Fails when `name` cannot be the node's host name: it is written as `host_name` into the YAML
// configuration, so it is at most 64 bytes and holds no control characters.
[[nodiscard]] base::Result<void> CheckDeviceName(std::string_view name);

class Receiver {
 public:
  // `dp` and its host serve until Stop(); `ctx` (the module's) ends reads in flight.
  Receiver(forwarding::DataPlane& dp, std::shared_ptr<Exchange> exchange, base::Context ctx);

  // Serves one inbound stream and closes it.
  void RecvHandler(const std::shared_ptr<p2p::network::Stream>& stream);

  // From here on streams are reset unread. Returns once no handler uses the plane.
  void Stop();

 private:
  [[nodiscard]] bool IsNeighbour(const std::string& peer) const;
  // The reply, none (an info), or an error when the stream is to be reset.
  [[nodiscard]] base::Result<std::optional<CtlMsg>> Dispatch(const CtlMsg& msg,
                                                             const std::string& remote);

  base::RWMutex mu_;  // shared while a handler runs; Stop takes it whole
  forwarding::DataPlane* dp_;
  std::shared_ptr<Exchange> exchange_;
  base::Context ctx_;
};

}  // namespace zerla::agentToAgent
