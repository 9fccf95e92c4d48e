/*
 * Keeps in-flight requests in a plain vector, searched linearly since its size is bounded. The
 * caller adds a request after sending it, sleeps until the next deadline, then asks what is due.
 */
#include "p2p-stack/p2p/transport/webrtc/ice/transactions.h"

#include <algorithm>
#include <utility>

namespace p2p::webrtc::ice {

bool Transactions::Add(const TransactionId& id, Purpose purpose, base::Bytes request,
                       base::Time now) {
  if (table_.size() >= kMaxInFlight) return false;
  table_.push_back(Transaction{.id = id,
                               .purpose = purpose,
                               .request = std::move(request),
                               .next = now + kInitialRto,
                               .wait = kInitialRto,
                               .sends = 1});
  return true;
}

std::optional<Transaction> Transactions::Take(const TransactionId& id) {
  auto it =
      std::find_if(table_.begin(), table_.end(), [&](const Transaction& t) { return t.id == id; });
  if (it == table_.end()) return std::nullopt;
  Transaction t = std::move(*it);
  table_.erase(it);
  return t;
}

void Transactions::Due(base::Time now, std::vector<const Transaction*>& resend,
                       std::vector<Purpose>& expired) {
  // Expired entries go first: erasing moves the others, which would spoil pointers already
  // collected. Those in `resend` hold only until the table next changes.
  std::erase_if(table_, [&](const Transaction& t) {
    if (t.next > now || t.sends < kMaxSends) return false;
    expired.push_back(t.purpose);
    return true;
  });
  for (Transaction& t : table_) {
    if (t.next > now) continue;
    ++t.sends;
    // Waits double from 0.5 s to 16 s after the sixth send; the seventh waits 16 * 0.5 = 8 s. They
    // count from `now`, so a late call shifts the rest.
    t.wait = t.sends == kMaxSends ? kInitialRto * kLastWaitRtos : t.wait * 2;
    t.next = now + t.wait;
    resend.push_back(&t);
  }
}

std::optional<base::Time> Transactions::NextDeadline() const {
  std::optional<base::Time> next;
  for (const Transaction& t : table_) {
    if (!next || t.next < *next) next = t.next;
  }
  return next;
}

}  // namespace p2p::webrtc::ice
