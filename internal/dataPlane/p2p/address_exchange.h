#pragma once

// The address exchange with the relays on "/address-exchange/1.0.1": every kAddressSendPeriod the
// node tells each UDP relay its own usable addresses and the link records of the neighbours it
// still reaches only through a relay; a relay answers, on a stream of its own, with the addresses
// of one neighbour, and the node runs a hole-punch task for that neighbour.
// Threading: one sender task per relay; the handler runs on each inbound stream's thread and
// reads the update before it takes addressExchangeMu, so a slow relay stalls only its own
// stream; one task per hole punch, owned and joined by the AddressExchange.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/dataPlane/p2p/address_exchange_data.h"
#include "internal/dataPlane/p2p/hole_punch_event.h"
#include "internal/dataPlane/p2p/stack_names.h"
#include "internal/dataPlane/p2p/udp_hole_punch.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/peer/addr_info.h"

namespace zerla::p2p {

inline constexpr const char* kAddressExchangeProtocol = "/address-exchange/1.0.1";
inline constexpr base::Duration kAddressSendPeriod = base::seconds(15);
inline constexpr base::Duration kStreamOpenDeadline = base::seconds(10);
// An update names one neighbour's addresses; these bound what a relay can make us hold and how
// long it can keep its stream open before the lock is even taken.
inline constexpr size_t kMaxUpdateSize = 64 * 1024;
inline constexpr base::Duration kUpdateReadDeadline = base::seconds(10);
inline constexpr const char* kMechanismLabel = kMechanismCRAT;

// Held for the handling of one decoded update, so that updates are acted on one at a time.
[[nodiscard]] base::Mutex& addressExchangeMu();

class AddressExchange {
 public:
  // Hole-punch tasks run under `ctx` (the plane's context). `env` is kept.
  AddressExchange(const base::Context& ctx, HolePunchEnv env);
  // Cancels and joins the hole-punch tasks still running.
  ~AddressExchange();
  AddressExchange(const AddressExchange&) = delete;
  AddressExchange& operator=(const AddressExchange&) = delete;

  // One send of ExchangeData to `relay` (blocks for at most the stream's opening and the write).
  void SendToRelay(const base::Context& ctx, const ::p2p::peer::ID& relay);
  // The handler of one inbound stream: refuses peers that are not relays, reads one bounded
  // update, and starts or skips the neighbour's hole-punch task. Closes or resets `s`.
  void HandleStream(const std::shared_ptr<::p2p::network::Stream>& s);

  // Streams reset because their peer is not a relay, or their update was too large or too slow.
  [[nodiscard]] uint64_t RefusedPeers() const { return refused_peers_.load(); }
  [[nodiscard]] uint64_t RefusedUpdates() const { return refused_updates_.load(); }

 private:
  void Act(const PeerAddressUpdate& update);  // under addressExchangeMu
  void StartTask(const ::p2p::peer::ID& p, const std::map<std::string, std::string>& addrs,
                 const base::Context& task_ctx,
                 const std::shared_ptr<base::Chan<std::monostate>>& done);

  const base::Context ctx_;
  const HolePunchEnv env_;
  std::atomic<uint64_t> refused_peers_ = 0;
  std::atomic<uint64_t> refused_updates_ = 0;
  base::Mutex tasks_mu_;
  std::vector<std::unique_ptr<base::Task>> tasks_;  // last: joined before env_ goes
};

// Registers the handler on env.host, runs one sender per UDP relay (none of its addresses has
// "tcp" in it) now and every kAddressSendPeriod until ctx ends, and waits for them. Adds itself
// to `wg` while it runs. Streams that arrive after it returned are reset.
void UDPHolePunchViaRelay(const base::Context& ctx, const HolePunchEnv& env, base::WaitGroup& wg);

}  // namespace zerla::p2p
