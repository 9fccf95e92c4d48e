/*
 * Routes connection IDs and stateless reset tokens to packet handlers, with both tables in a State
 * guarded by one mutex. Retired and closed connections stay routed for a delay: ScheduleDeletion
 * sets a clock timer whose callback later erases the IDs. State is shared because those callbacks
 * and the usage-logging task hold it too, independently of the map object. Close marks the map
 * closed, stops the pending timers and then destroys the handlers with the mutex released; the
 * destructor only ends the logging task and cancels what is still pending.
 */
#include "quic/packet_handler_map.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/event.h"
#include "base/select.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/timer.h"
#include "quic/closed_conn.h"

namespace quic {
namespace {

// Hashes the token's raw bytes; the explicit length means that a zero byte does not end the input.
struct TokenHash {
  size_t operator()(const protocol::StatelessResetToken& t) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(t.data()), t.size()));
  }
};

// Formats IDs for the log, separated by spaces: two IDs give "[a b]", none gives "[]".
std::string IDList(const std::vector<protocol::ConnectionID>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ' ';
    out += ids[i].String();
  }
  return out + "]";
}

}  // namespace

struct packetHandlerMap::State {
  State(std::function<void(closePacket)> enqueue, utils::Logger log, base::Clock& c)
      : enqueueClosePacket(std::move(enqueue)), logger(std::move(log)), clock(c) {}

  // Deletes `ids` after the retirement delay, unless the map closes first, then logs `log_line`.
  // Called with `mutex` held.
  void ScheduleDeletion(const std::shared_ptr<State>& self, std::vector<protocol::ConnectionID> ids,
                        std::string log_line) {
    // Close has already emptied `deletions` and will not do so again, so a timer added now would
    // escape it.
    if (closed) return;
    // The callback needs a name for its own entry before Schedule has returned a timer ID, hence
    // the separate key. The caller's lock also covers the assignment: a callback that is due at
    // once waits for the mutex and then finds its key stored.
    const uint64_t key = nextDeletion++;
    deletions[key] =
        clock.Schedule(clock.Now() + deleteRetiredConnsAfter,
                       [self, key, ids = std::move(ids), log_line = std::move(log_line)] {
                         {
                           std::lock_guard lock(self->mutex);
                           // Gone when Close stopped it while it was already due.
                           if (self->deletions.erase(key) == 0) return;
                           // IDs that were removed in the meantime are simply not found.
                           for (const protocol::ConnectionID& id : ids) self->handlers.erase(id);
                         }
                         self->logger.Debugf("{}", log_line);
                       });
  }

  base::Mutex mutex;
  std::unordered_map<protocol::ConnectionID, std::shared_ptr<packetHandler>> handlers;
  std::unordered_map<protocol::StatelessResetToken, std::shared_ptr<packetHandler>, TokenHash>
      resetTokens;
  bool closed = false;
  // Fired once by Close; it ends the usage logger's loop.
  base::Event closeChan;
  std::function<void(closePacket)> enqueueClosePacket;
  utils::Logger logger;
  // Only a reference, so the clock must outlive the map and its timers.
  base::Clock& clock;
  // Pending delayed deletions by a key of their own, so that Close can stop them.
  std::map<uint64_t, base::Clock::TimerId> deletions;
  uint64_t nextDeletion = 0;
};

namespace {

// Prints the table sizes every 2 s; a run of empty tables is printed once.
void LogUsage(const base::Context& ctx, const base::Event& close_chan, base::Clock& clock,
              const std::function<std::pair<size_t, size_t>()>& sizes,
              const utils::Logger& logger) {
  base::Ticker ticker(clock, base::seconds(2));
  bool printed_zeros = false;
  bool closed = false;
  while (!closed) {
    const bool woke =
        base::Select(ctx)
            .OnReceive(ticker.Channel(),
                       [&](base::Time) {
                         const auto [conn_ids, tokens] = sizes();
                         const bool zeros = conn_ids == 0 && tokens == 0;
                         // Table sizes of 0/0, 0/0, 3/1, 0/0 on successive ticks print the first,
                         // third and fourth: the flag is cleared by a tick with entries.
                         if (zeros && printed_zeros) return;
                         logger.Debugf("Tracking {} connection IDs and {} reset tokens.\n",
                                       conn_ids, tokens);
                         printed_zeros = zeros;
                       })
            .OnEvent(close_chan, [&] { closed = true; })
            .Wait();
    // The way out when the context ends before Close has fired the event.
    if (!woke) return;
  }
}

}  // namespace

packetHandlerMap::packetHandlerMap(std::function<void(closePacket)> enqueue_close_packet,
                                   utils::Logger logger, base::Clock& clock)
    : state_(std::make_shared<State>(std::move(enqueue_close_packet), std::move(logger), clock)) {
  // The level is looked at only here, so the logging task exists only if debug logging was on at
  // construction.
  if (!state_->logger.Debug()) return;
  usage_logger_ = std::make_unique<base::Task>(
      [state = state_](const base::Context& ctx) {
        LogUsage(
            ctx, state->closeChan, state->clock,
            [&state] {
              // One lock for both sizes makes them a matching pair. The task holds its own
              // reference to the state and never touches the map object.
              std::lock_guard lock(state->mutex);
              return std::pair(state->handlers.size(), state->resetTokens.size());
            },
            state->logger);
      },
      base::TaskOptions{.name = "quic-conn-ids"});
}

packetHandlerMap::~packetHandlerMap() {
  // The logging task goes first. Each pending timer's callback owns a reference to the state, so
  // cancelling them is what lets it be freed. Handlers are not destroyed here; that takes a call
  // to Close.
  usage_logger_.reset();
  std::map<uint64_t, base::Clock::TimerId> deletions;
  {
    std::lock_guard lock(state_->mutex);
    deletions.swap(state_->deletions);
  }
  for (const auto& [key, timer] : deletions) state_->clock.Cancel(timer);
}

bool packetHandlerMap::Add(const protocol::ConnectionID& id,
                           std::shared_ptr<packetHandler> handler) {
  {
    std::lock_guard lock(state_->mutex);
    // try_emplace leaves the present entry alone when the ID is taken; the insert and the test are
    // one step under the lock.
    if (!state_->handlers.try_emplace(id, std::move(handler)).second) {
      state_->logger.Debugf("Not adding connection ID {}, as it already exists.", id.String());
      return false;
    }
  }
  state_->logger.Debugf("Adding connection ID {}.", id.String());
  return true;
}

void packetHandlerMap::AddResetToken(const protocol::StatelessResetToken& token,
                                     std::shared_ptr<packetHandler> handler) {
  std::lock_guard lock(state_->mutex);
  // Unlike Add, this replaces a handler already registered for the token.
  state_->resetTokens[token] = std::move(handler);
}

bool packetHandlerMap::AddWithConnID(const protocol::ConnectionID& client_dest_conn_id,
                                     const protocol::ConnectionID& new_id,
                                     std::shared_ptr<packetHandler> handler) {
  {
    std::lock_guard lock(state_->mutex);
    // The test and both inserts share one lock, so two packets that would open a connection under
    // the same client ID cannot both succeed.
    if (state_->handlers.contains(client_dest_conn_id)) {
      state_->logger.Debugf(
          "Not adding connection ID {} for a new connection, as it already exists.",
          client_dest_conn_id.String());
      return false;
    }
    state_->handlers[client_dest_conn_id] = handler;
    state_->handlers[new_id] = std::move(handler);
  }
  state_->logger.Debugf("Adding connection IDs {} and {} for a new connection.",
                        client_dest_conn_id.String(), new_id.String());
  return true;
}

void packetHandlerMap::Close(const base::Error& err) {
  std::vector<std::shared_ptr<packetHandler>> handlers;
  std::map<uint64_t, base::Clock::TimerId> deletions;
  {
    std::lock_guard lock(state_->mutex);
    // A second caller returns without waiting for the first one's destroys to finish.
    if (state_->closed) return;
    state_->closeChan.Fire();
    handlers.reserve(state_->handlers.size());
    // The table is copied, not emptied, so Get still finds these handlers after Close. A handler
    // under two IDs is listed twice.
    for (const auto& [id, handler] : state_->handlers) handlers.push_back(handler);
    // Set under the same lock that takes the timers: a concurrent ScheduleDeletion either has its
    // timer in the swapped map or sees the flag and adds none.
    state_->closed = true;
    deletions.swap(state_->deletions);
  }
  // Cancelled with the mutex free, since a callback already due takes it too; that callback finds
  // its key gone and does nothing.
  for (const auto& [key, timer] : deletions) state_->clock.Cancel(timer);

  // A destroy waits for its connection's run loop to end: a few workers, this thread among them,
  // overlap those waits without a thread per entry, however many a flood left behind.
  std::atomic<size_t> next{0};
  // Each fetch_add claims one index, so no entry is handled by two workers, and a slow destroy
  // holds up only the worker running it. The mutex is free here, so a handler may call back into
  // the map.
  auto destroy_all = [&] {
    for (size_t i = next.fetch_add(1); i < handlers.size(); i = next.fetch_add(1)) {
      handlers[i]->destroy(err);
    }
  };
  std::vector<std::unique_ptr<base::Task>> workers;
  // This thread counts as one worker, so a single handler needs no helper. With no handlers
  // nothing is subtracted, as 0 - 1 would wrap around to a huge count.
  const size_t helpers = std::min(kCloseWorkers, handlers.size()) - (handlers.empty() ? 0 : 1);
  for (size_t i = 0; i < helpers; ++i) {
    auto worker = base::Task::Start([&](const base::Context&) { destroy_all(); },
                                    base::TaskOptions{.name = "quic-close"});
    // Fewer helpers only make the close slower.
    if (!worker) break;
    workers.push_back(std::move(*worker));
  }
  destroy_all();
  // The helpers use `handlers`, `next` and `err` by reference, so they must end before this
  // function returns.
  for (auto& worker : workers) worker->Join();
}

std::shared_ptr<packetHandler> packetHandlerMap::Get(const protocol::ConnectionID& id) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->handlers.find(id);
  return it == state_->handlers.end() ? nullptr : it->second;
}

std::shared_ptr<packetHandler> packetHandlerMap::GetByResetToken(
    const protocol::StatelessResetToken& token) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->resetTokens.find(token);
  return it == state_->resetTokens.end() ? nullptr : it->second;
}

void packetHandlerMap::Remove(const protocol::ConnectionID& id) {
  {
    std::lock_guard lock(state_->mutex);
    state_->handlers.erase(id);
  }
  state_->logger.Debugf("Removing connection ID {}.", id.String());
}

void packetHandlerMap::RemoveResetToken(const protocol::StatelessResetToken& token) {
  std::lock_guard lock(state_->mutex);
  state_->resetTokens.erase(token);
}

void packetHandlerMap::ReplaceWithClosed(const std::vector<protocol::ConnectionID>& ids,
                                         base::Bytes close_packet) {
  std::shared_ptr<packetHandler> stub;
  if (close_packet.empty()) {
    stub = std::make_shared<closedRemoteConn>();
  } else {
    // The weak reference also avoids a cycle: the state's table owns the stub, and the stub would
    // otherwise own the state.
    stub = std::make_shared<closedLocalConn>(
        [weak = std::weak_ptr<State>(state_), payload = std::move(close_packet)](
            const base::Endpoint& addr, const PacketInfo& info) {
          // The stub may be held by a packet in flight while the map goes away.
          if (auto state = weak.lock()) {
            state->enqueueClosePacket(closePacket{.payload = payload, .addr = addr, .info = info});
          }
        },
        state_->logger);
  }
  {
    std::lock_guard lock(state_->mutex);
    // All IDs share one stub, whether or not they were routed before.
    for (const protocol::ConnectionID& id : ids) state_->handlers[id] = stub;
    // One timer removes the whole list. On a closed map the stub is still routed, but no deletion
    // is scheduled.
    state_->ScheduleDeletion(
        state_, ids,
        fmt::format("Removing connection IDs {} for a closed connection after it has been retired.",
                    IDList(ids)));
  }
  state_->logger.Debugf("Replacing connection for connection IDs {} with a closed connection.",
                        IDList(ids));
}

void packetHandlerMap::Retire(const protocol::ConnectionID& id) {
  state_->logger.Debugf("Retiring connection ID {} in {}.", id.String(),
                        base::DurationString(deleteRetiredConnsAfter));
  // The entry is left in place, so packets for the ID keep reaching its handler until the timer
  // fires. Whether the ID is routed at all is not checked.
  std::lock_guard lock(state_->mutex);
  state_->ScheduleDeletion(
      state_, {id},
      fmt::format("Removing connection ID {} after it has been retired.", id.String()));
}

std::unique_ptr<packetHandlerMap> newPacketHandlerMap(
    std::function<void(closePacket)> enqueue_close_packet, utils::Logger logger,
    base::Clock& clock) {
  return std::make_unique<packetHandlerMap>(std::move(enqueue_close_packet), std::move(logger),
                                            clock);
}

}  // namespace quic
