#pragma once

// The agent-to-agent transport: one "/dataplane/v1/agenttoagent" stream per exchange, a
// CtlMsg in each direction. Opening is bounded to 10 s, reading a message to 64 KiB within
// 10 s; the deadlines run on the node's clock.
// Threading: every function may be called from any thread; each blocks its caller.

#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/network.h"

namespace zerla::agentToAgent {

inline constexpr base::Duration kOpenTimeout = base::seconds(10);
inline constexpr base::Duration kReadTimeout = base::seconds(10);

// This node's side of an exchange. `host` and `clock` outlive every call; `ctx` ends the
// exchanges early (the plane's context).
struct Node {
  p2p::host::Host& host;
  base::Clock& clock = base::RealClock();
  base::Context ctx = base::Background();
};

// A stream to `target` (peer ID text) for the protocol, limited (relayed) connections allowed.
// The decoder's and NewStream's failures are returned unchanged.
[[nodiscard]] base::Result<std::shared_ptr<p2p::network::Stream>> OpenStream(
    const Node& node, std::string_view target);

// What one direction of a stream held.
struct Message {
  base::Bytes bytes;                 // everything read, also when reading failed
  std::optional<base::Error> error;  // reading failed, or the bound was reached
  bool over_bound = false;           // too long or too slow: the stream has been reset
};
// Reads until the peer ends its direction, at most kMaxMessageBytes within kReadTimeout.
[[nodiscard]] Message ReadMessage(const Node& node,
                                  const std::shared_ptr<p2p::network::Stream>& stream);

// Sends a request that gets no reply. Only the failures of decoding `target` and of opening
// are returned; the write's outcome is not the caller's concern.
[[nodiscard]] base::Result<void> sendCtlMsg(const Node& node, std::string_view ctl_type,
                                            std::optional<base::Bytes> payload,
                                            std::string_view target);

// Sends a request and returns the reply's bytes, undecoded. Fails when `target` does not
// decode, no stream opens, the write fails, or the reply is not read whole within its bound.
[[nodiscard]] base::Result<base::Bytes> sendCtlMsgWithResponse(const Node& node,
                                                               std::string_view ctl_type,
                                                               std::optional<base::Bytes> payload,
                                                               std::string_view target);

}  // namespace zerla::agentToAgent
