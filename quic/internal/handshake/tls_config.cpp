/*
 * Keeps the TLS state that outlives a single connection: the client's cached sessions and, for the
 * server, the ticket key, the early-data replay record and the extra data of issued tickets. The
 * server's part sits in one shared object. Its key and replay handle are created on first use, and
 * separate mutexes guard the ticket map and the replay record.
 */
#include "quic/internal/handshake/tls_config.h"

#include <ctime>

#include "base/sync.h"
#include "quic/internal/handshake/quic_tls_conn.h"
#include "quic/internal/protocol/panic.h"

namespace quic::handshake {

std::optional<ClientSessionState> ClientSessionCache::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  // Returns a copy, so the caller's session stays valid when another thread replaces the entry.
  return it->second;
}

void ClientSessionCache::Put(const std::string& key, ClientSessionState state) {
  std::lock_guard lock(mu_);
  sessions_.insert_or_assign(key, std::move(state));
}

namespace {

// The ClientHellos seen with early data, until they leave the anti-replay window.
struct ReplayStore {
  base::Mutex mu;
  std::map<base::Bytes, time_t> seen;
};

// GnuTLS calls this to record a ClientHello that carries early data. Zero means it was new; an
// existing-entry result turns the early data down.
int AddReplayEntry(void* ptr, time_t expires, const gnutls_datum_t* key,
                   const gnutls_datum_t* /*data*/) noexcept {
  try {
    if (EarlyDataRefusedOnThisThread()) return GNUTLS_E_DB_ENTRY_EXISTS;
    auto* store = static_cast<ReplayStore*>(ptr);
    std::lock_guard lock(store->mu);
    const time_t now = time(nullptr);
    // Entries are purged on each insertion, which keeps the map from growing without end. One that
    // expires at 100 is still kept at 100 and goes at 101.
    std::erase_if(store->seen, [now](const auto& e) { return e.second < now; });
    base::Bytes k(key->data, key->data + key->size);
    // The insertion is also the test: emplace fails if the key is already there, and doing both
    // under one lock lets only one of two equal hellos through.
    if (!store->seen.emplace(std::move(k), expires).second) return GNUTLS_E_DB_ENTRY_EXISTS;
    return 0;
  } catch (...) {
    // An exception must not pass through GnuTLS's C frames, so it becomes an error code.
    return GNUTLS_E_MEMORY_ERROR;
  }
}

}  // namespace

struct TLSConfig::TicketKey {
  std::once_flag once;
  gnutls_datum_t key{};
  std::once_flag replay_once;
  gnutls_anti_replay_t anti_replay = nullptr;
  ReplayStore replay_store;
  mutable base::Mutex tickets_mu;
  std::map<base::Bytes, SessionExtra, std::less<>> tickets;
  std::deque<base::Bytes> ticket_order;
  ~TicketKey() {
    if (key.data != nullptr) {
      // Wiped before it is freed, so the key does not linger in released memory.
      gnutls_memset(key.data, 0, key.size);
      gnutls_free(key.data);
    }
    // The handle holds a raw pointer to replay_store. This body runs before the members are
    // destroyed, so the store is still alive here.
    if (anti_replay != nullptr) gnutls_anti_replay_deinit(anti_replay);
  }
};

TLSConfig::TLSConfig() : ticket_key_(std::make_shared<TicketKey>()) {}

gnutls_anti_replay_t TLSConfig::AntiReplay() {
  std::call_once(ticket_key_->replay_once, [this] {
    if (gnutls_anti_replay_init(&ticket_key_->anti_replay) != 0) {
      protocol::Panic("cannot set up early-data replay protection");
    }
    gnutls_anti_replay_set_ptr(ticket_key_->anti_replay, &ticket_key_->replay_store);
    gnutls_anti_replay_set_add_function(ticket_key_->anti_replay, AddReplayEntry);
  });
  return ticket_key_->anti_replay;
}

const gnutls_datum_t& TLSConfig::SessionTicketKey() {
  // Concurrent first callers wait for one key. It must then stay the same, because tickets sealed
  // under another key could not be opened.
  std::call_once(ticket_key_->once, [this] {
    if (gnutls_session_ticket_key_generate(&ticket_key_->key) != 0) {
      protocol::Panic("cannot generate a session ticket key");
    }
  });
  return ticket_key_->key;
}

void TLSConfig::RememberTicket(base::Bytes identity, SessionExtra extra) {
  std::lock_guard lock(ticket_key_->tickets_mu);
  auto& tickets = ticket_key_->tickets;
  auto& order = ticket_key_->ticket_order;
  // A known identity gets the new data but keeps its place in the queue. Queuing it twice would
  // let the older copy evict the entry while the newer one still waits.
  if (!tickets.insert_or_assign(identity, std::move(extra)).second) return;
  order.push_back(std::move(identity));
  // The oldest go first: with a limit of 2, adding A, B and C drops A. Map and queue are trimmed
  // together so they hold the same identities.
  while (order.size() > kMaxRememberedTickets) {
    tickets.erase(order.front());
    order.pop_front();
  }
}

std::optional<SessionExtra> TLSConfig::LookUpTicket(base::ByteSpan identity) const {
  std::lock_guard lock(ticket_key_->tickets_mu);
  auto it = ticket_key_->tickets.find(base::Bytes(identity.begin(), identity.end()));
  if (it == ticket_key_->tickets.end()) return std::nullopt;
  return it->second;
}

}  // namespace quic::handshake
