#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"
#include "p2p-stack/p2p/transport/webrtc/ice/stun.h"

// The binding requests an agent has in flight, keyed by transaction ID, with the retransmission
// schedule of STUN over UDP: the first resend after one RTO, each later one after twice the
// previous wait, seven sends in all, then 16 RTOs for a last answer. No state but the table;
// the caller sends and keeps time.
namespace p2p::webrtc::ice {

inline constexpr base::Duration kInitialRto = base::milliseconds(500);
inline constexpr int kMaxSends = 7;
inline constexpr int kLastWaitRtos = 16;

// What a request was for, so that its answer can be acted on.
struct Purpose {
  size_t pair = 0;
  bool nominate = false;
  bool consent = false;
};

struct Transaction {
  TransactionId id{};
  Purpose purpose;
  base::Bytes request;
  base::Time next{};
  base::Duration wait = kInitialRto;
  int sends = 1;
};

class Transactions {
 public:
  // Bounds what an agent keeps in flight; its own checks and probes stay far below it.
  static constexpr size_t kMaxInFlight = 64;

  // Records a request just sent for the first time; false (and nothing kept) when full.
  [[nodiscard]] bool Add(const TransactionId& id, Purpose purpose, base::Bytes request,
                         base::Time now);
  // Removes and returns the transaction an answer belongs to; nullopt for an unknown ID.
  [[nodiscard]] std::optional<Transaction> Take(const TransactionId& id);
  // Drops every transaction whose purpose matches `pred`.
  template <class Pred>
  void DropIf(Pred pred) {
    std::erase_if(table_, [&](const Transaction& t) { return pred(t.purpose); });
  }
  // At `now`: the requests to send again (their schedule already advanced) and the purposes of
  // those that got no answer in time (removed).
  void Due(base::Time now, std::vector<const Transaction*>& resend, std::vector<Purpose>& expired);
  [[nodiscard]] std::optional<base::Time> NextDeadline() const;
  [[nodiscard]] size_t Size() const { return table_.size(); }

 private:
  std::vector<Transaction> table_;
};

}  // namespace p2p::webrtc::ice
