#pragma once

// The serving side of the dial-request protocol: for each request it picks the first address of
// the requester it may dial, asks for dial data unless the address is the requester's own
// observed IP (so that it cannot be used to flood a third party), dials that address from a
// dialer host of its own identity, proves the dial with the request's nonce on a dial-back
// stream, and reports every request's outcome to the metrics tracer.
// Threading: requests are served concurrently, each on the host's task for its stream; Start and
// Close may be called from any thread.
// Ownership: the server owns the dialer host and the limiter and closes both in Close; the host
// and the resolver are shared. `now` outlives the server and the limiter.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/time.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/multiaddr/dns_resolver.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/protocol/autonatv2/message.h"
#include "p2p-stack/p2p/protocol/autonatv2/peer_turns.h"
#include "p2p-stack/p2p/protocol/autonatv2/rate_limiter.h"

namespace p2p::autonatv2 {

// The server errors the metrics tell apart, compared as these very values.
extern const base::Error& errBadRequest;             // "bad request"
extern const base::Error& errDialDataRefused;        // "dial data refused"
extern const base::Error& errResourceLimitExceeded;  // "resource limit exceeded"

// The outcome of one request.
struct EventDialRequestCompleted {
  // Why the request ended abnormally; none when it ended with an answer.
  std::optional<base::Error> Error = std::nullopt;
  // E_INTERNAL_ERROR when no answer was sent.
  pb::DialResponse::ResponseStatus ResponseStatus = pb::DialResponse::E_INTERNAL_ERROR;
  // UNUSED when no dial took place.
  pb::DialStatus DialStatus = pb::UNUSED;
  bool DialDataRequired = false;
  // The requested address chosen, known from the dial-data step on.
  std::optional<multiaddr::Multiaddr> DialedAddr = std::nullopt;
};

class MetricsTracer {
 public:
  virtual ~MetricsTracer() = default;
  // Called once per request, on the request's task.
  virtual void CompletedRequest(const EventDialRequestCompleted& e) = 0;
};

// (observed address of the requester, address to dial) -> whether dial data is required.
using dataRequestPolicyFunc =
    std::function<bool(const multiaddr::Multiaddr& observed, const multiaddr::Multiaddr& dial)>;

// Dial data is required unless both addresses begin with the same IP (an IPv4 address and its
// IPv4-mapped IPv6 form are the same); an address that does not begin with an IP, as a DNS name,
// always requires it.
[[nodiscard]] bool amplificationAttackPrevention(const multiaddr::Multiaddr& observed,
                                                 const multiaddr::Multiaddr& dial);

// The address serving settled on, and where the dial-back goes for it.
struct dialTarget {
  size_t index = 0;                             // into the request's addrs
  multiaddr::Multiaddr addr;                    // as requested
  std::vector<multiaddr::Multiaddr> dialAddrs;  // addr, or the public addresses of its name
};

class server : public std::enable_shared_from_this<server> {
 public:
  struct Settings {
    dataRequestPolicyFunc dialDataRequestPolicy = amplificationAttackPrevention;
    // The pause between receiving dial data and dialling is drawn from [0, this].
    base::Duration amplificatonAttackPreventionDialWait = base::seconds(3);
    std::shared_ptr<MetricsTracer> metricsTracer;
    // Dial loopback and private addresses too; only tests on one machine want that.
    bool allowPrivateAddrs = false;
    // Resolves the names of requested addresses when private addresses are not allowed; none: the
    // system's resolver.
    std::shared_ptr<multiaddr::Resolver> resolver;
    // Draws the amount of dial data and the pause; none: the process's ordinary generator.
    base::Random* random = nullptr;
  };

  static std::shared_ptr<server> New(std::shared_ptr<host::Host> host,
                                     std::shared_ptr<host::Host> dialerHost,
                                     std::unique_ptr<rateLimiter> limiter, base::Clock& now,
                                     Settings settings);

  // Registers the dial-request handler on the host.
  void Start();
  // Removes the handler, closes the dialer host and the limiter; waits for no request.
  void Close();

  // Serves one inbound dial-request stream to its end; a fault inside is caught here.
  void handleDialRequest(const std::shared_ptr<network::Stream>& s);

  // The first of the first 50 entries that decodes, passes the public test unless private
  // addresses are allowed, and that the dialer host can dial for `p`.
  [[nodiscard]] std::optional<dialTarget> chooseDialAddr(const base::Context& ctx,
                                                         const peer::ID& p,
                                                         const pb::DialRequest& req);
  // Dials `target` from the dialer host and sends `nonce` on a dial-back stream; leaves the
  // dialer host with no connection, address or record of `p`.
  [[nodiscard]] pb::DialStatus dialBack(const base::Context& ctx, const peer::ID& p,
                                        std::span<const multiaddr::Multiaddr> addrs,
                                        uint64_t nonce);

 private:
  server(std::shared_ptr<host::Host> host, std::shared_ptr<host::Host> dialerHost,
         std::unique_ptr<rateLimiter> limiter, base::Clock& now, Settings settings);

  [[nodiscard]] EventDialRequestCompleted serveDialRequest(network::Stream& s);
  // The public addresses a DNS address resolves to, to be dialled instead of the name.
  [[nodiscard]] std::vector<multiaddr::Multiaddr> resolvePublic(const base::Context& ctx,
                                                                const multiaddr::Multiaddr& a);

  const std::shared_ptr<host::Host> host_;
  const std::shared_ptr<host::Host> dialerHost_;
  const std::unique_ptr<rateLimiter> limiter_;
  const dataRequestPolicyFunc dialDataRequestPolicy_;
  const base::Duration amplificatonAttackPreventionDialWait_;
  const std::shared_ptr<MetricsTracer> metricsTracer_;
  base::Clock& now_;
  const bool allowPrivateAddrs_;
  const std::shared_ptr<multiaddr::Resolver> resolver_;
  base::Random& random_;
  peerTurns dialBackTurns_;
};

}  // namespace p2p::autonatv2
