#pragma once

// Ping, "/ipfs/ping/1.0.0": the initiator writes 32 random bytes, the responder echoes them, and
// the initiator times the echo, again and again on one stream.
// Threading: Ping may be called from many threads at once; each call has its own stream, payload
// generator and exchange task. The responder runs on the task the host delivers the stream on,
// plus a watcher task of its own.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/network.h"

namespace p2p::ping {

inline constexpr std::string_view kID = "/ipfs/ping/1.0.0";
// The resource-scope service of every ping stream, on both sides.
inline constexpr std::string_view kServiceName = "libp2p.ping";
inline constexpr size_t kPingSize = 32;
// The responder closes a stream that completes no echo for this long,
inline constexpr base::Duration kPingTimeout = base::seconds(10);
// and ends every stream this long after it started, however lively.
inline constexpr base::Duration kPingDuration = base::seconds(30);

// One exchange: RTT 0 unless it succeeded; no Error on success.
struct Result {
  base::Duration RTT{};
  std::optional<base::Error> Error;
};

// The results of one Ping call, one per completed exchange, in order. Unbuffered: the next
// exchange starts once the previous result was taken. Closed when the exchange task ends, so a
// receiver after the context's end finds it closed and empty (the zero Result). Dropping the last
// reference also ends the exchange, and waits for its task.
using Results = std::shared_ptr<base::Chan<Result>>;

// Pings `p` until `ctx` ends, which resets the stream. A stream that cannot be opened or set up
// gives a queue that holds that one error and is closed already. Every successful RTT is recorded
// in the host's peerstore.
[[nodiscard]] Results Ping(const base::Context& ctx, host::Host& h, const peer::ID& p);

class PingService {
 public:
  // The responder's idle timer and deadline read `clock`, which outlives the service and every
  // stream it serves (the stream's own deadline follows its multiplexer's clock).
  PingService(std::shared_ptr<host::Host> h, base::Clock& clock);

  // Serves one inbound ping stream until it ends; closes it (never resets it) once the peer
  // stops, errs, idles for kPingTimeout or kPingDuration has passed.
  void PingHandler(std::shared_ptr<network::Stream> s) const;
  [[nodiscard]] Results Ping(const base::Context& ctx, const peer::ID& p) const;

  const std::shared_ptr<host::Host> Host;

 private:
  base::Clock& clock_;
};

// A service for `h` whose handler is registered for kID (replacing any earlier one).
[[nodiscard]] std::shared_ptr<PingService> NewPingService(std::shared_ptr<host::Host> h,
                                                          base::Clock& clock = base::RealClock());

}  // namespace p2p::ping
