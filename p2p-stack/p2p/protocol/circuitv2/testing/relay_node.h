#pragma once

// A minimal relay for tests of the relay client and of what runs over circuits: it serves the
// hop protocol on a host, answers RESERVE with a voucher signed by its key, and answers CONNECT
// by opening a stop stream to the reserved peer and piping the two streams both ways. Answers
// can be scripted (refusals, expiry, limit, voucher, addresses) and CONNECT replies held. No
// limit is sent by default, and no limit is enforced; the expiry is: a CONNECT to a peer whose
// reservation has expired on the node's clock is answered NO_RESERVATION.
// Threading: every operation is thread-safe. Hop streams are served on the host's stream tasks;
// each circuit pipes on one task of its own besides that one.
// Ownership: the node serves until destroyed; destruction removes the handler, resets every
// stream it holds and waits for its handlers and pipes to end.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/p2p/protocol/circuitv2/pb/circuit.pb.h"

namespace p2p::circuitv2::testing {

struct ReserveScript {
  // Answer with this status and nothing else.
  std::optional<::circuit::pb::Status> refuse = std::nullopt;
  // Answer with a message of this type (status OK) and nothing else.
  std::optional<::circuit::pb::HopMessage::Type> replyType = std::nullopt;
  // Default: an hour from now on the node's clock.
  std::optional<base::WallTime> expire = std::nullopt;
  std::optional<::circuit::pb::Limit> limit = std::nullopt;
  bool voucher = true;
  // The peer the voucher names instead of the one that reserves.
  std::optional<peer::ID> voucherPeer = std::nullopt;
  // Another relay's key: the voucher names that relay and is signed by it.
  crypto::PrivKeyPtr voucherSigner = nullptr;
  // Address entries as sent (bytes of multiaddresses, or anything); default: the host's own.
  std::optional<std::vector<std::string>> addrs = std::nullopt;
};

struct ConnectScript {
  // Answer with this status instead of connecting.
  std::optional<::circuit::pb::Status> refuse = std::nullopt;
  // Answer with a message of this type (status OK) instead of connecting.
  std::optional<::circuit::pb::HopMessage::Type> replyType = std::nullopt;
  // Sent in the hop reply and in the stop request.
  std::optional<::circuit::pb::Limit> limit = std::nullopt;
  // Each CONNECT waits for Release() before it is answered.
  bool hold = false;
};

class RelayNode {
 public:
  // Serves the hop protocol on `host`; `key` is the host's identity key. Reservations expire on
  // `clock`, which outlives the node.
  RelayNode(std::shared_ptr<host::Host> host, crypto::PrivKeyPtr key,
            base::Clock& clock = base::RealClock());
  ~RelayNode();
  RelayNode(const RelayNode&) = delete;
  RelayNode& operator=(const RelayNode&) = delete;

  void SetReserve(ReserveScript script);
  void SetConnect(ConnectScript script);
  // Lets every held CONNECT go on, and those to come while the script holds.
  void Release();

  // The CONNECT requests received, in arrival order.
  [[nodiscard]] std::vector<::circuit::pb::HopMessage> Connects() const;
  // Hop streams opened to the node, of any request.
  [[nodiscard]] int HopStreams() const;
  // Blocks until `n` CONNECT requests arrived, or `watchdog` of real time passed (false).
  [[nodiscard]] bool AwaitConnects(size_t n, base::Duration watchdog) const;

  // Sends `request` on a new stop stream to `p` and returns the reply, as a relay would.
  [[nodiscard]] base::Result<::circuit::pb::StopMessage> Stop(
      const base::Context& ctx, const peer::ID& p, const ::circuit::pb::StopMessage& request);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace p2p::circuitv2::testing
