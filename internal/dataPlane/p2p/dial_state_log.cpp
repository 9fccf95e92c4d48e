/*
 * Keeps the last dial result of each key in a map and turns only a first or changed one into a log
 * entry. The check and the update share one hold of the lock; the entry is built after it is
 * released. Each accessor builds its member on first call and returns that same object from then
 * on, so its callers share one record.
 */
#include "internal/dataPlane/p2p/dial_state_log.h"

#include <mutex>

#include <fmt/format.h>

#include "internal/dataPlane/forwarding/plane_log.h"

namespace zerla::p2p {

DialStateLog::DialStateLog(std::string fn, DialStateTexts texts)
    : fn_(std::move(fn)), texts_(std::move(texts)) {}

void DialStateLog::Record(const std::string& key, std::string_view peer_id,
                          const std::optional<base::Error>& failure, const logger::Fields& extra) {
  const bool ok = !failure.has_value();
  {
    std::lock_guard lock(mu_);
    // try_emplace leaves a known key alone, so for one key the results failed, failed, ok are
    // logged at the first and third.
    auto [it, first] = last_ok_.try_emplace(key, ok);
    if (!first && it->second == ok) return;
    it->second = ok;
  }
  logger::EntryBuilder entry = forwarding::Log(fn_).With("peer_id", forwarding::ShortPeer(peer_id));
  for (const logger::Field& f : extra) entry = entry.With(f.key, f.value);
  if (ok) {
    entry.Log(logger::Level::kInfo, texts_.success);
  } else {
    entry.With("error", *failure).Log(logger::Level::kInfo, texts_.failure);
  }
}

DialStateLog& RelayDialState() {
  static DialStateLog log(kRelayDialFn);
  return log;
}

DialStateLog& UnreachablePeerDialState() {
  static DialStateLog log(kUnreachablePeerDialFn);
  return log;
}

std::string UnreachablePeerKey(std::string_view short_peer_id, std::string_view circuit_addr) {
  return fmt::format("{}|{}", short_peer_id, circuit_addr);
}

DialStateLog& UDPHolePunchDialState() {
  static DialStateLog log(kUDPHolePunchDialFn);
  return log;
}

}  // namespace zerla::p2p
