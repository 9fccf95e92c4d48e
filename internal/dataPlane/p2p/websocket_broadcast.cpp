/*
 * Passes clients and messages to a single loop, or edits the client set directly when no loop
 * runs. run_stopped_ switches between the two: Run sets it on entry, and on exit clears it and
 * then fires the event. An event text goes from Send through Offer to Run, which hands it to
 * WriteToAll. mu_ guards the set and run_stopped_, and is released before a queue wait, a socket
 * write or a Close.
 */
#include "internal/dataPlane/p2p/websocket_broadcast.h"

#include <mutex>
#include <utility>

#include "base/select.h"
#include "internal/dataPlane/p2p/hole_punch_event.h"
#include "internal/logger/logger.h"

namespace zerla::p2p {

// Returns a copy, so WriteToAll can spend up to a second on a client without holding mu_.
std::vector<WebSocketBroadcast::Client> WebSocketBroadcast::Clients() const {
  std::lock_guard lock(mu_);
  return {clients_.begin(), clients_.end()};
}

bool WebSocketBroadcast::HandToRun(base::Chan<Client>& queue, const Client& client) {
  std::shared_ptr<base::Event> stopped;
  {
    std::lock_guard lock(mu_);
    if (!run_stopped_) return false;
    // The copied pointer keeps the event alive after Run has reset its own.
    stopped = run_stopped_;
  }
  bool delivered = false;
  base::Select()
      .OnSend(queue, client, [&](bool ok) { delivered = ok; })
      .OnEvent(*stopped, [] {})
      .Wait();
  return delivered;
}

bool WebSocketBroadcast::InsertLocked(Client client) {
  // A client already in the set passes even when the hub is full: with a limit of 2 and A and B
  // present, A again is accepted and C is refused.
  if (clients_.size() >= max_clients_ && !clients_.contains(client)) {
    refused_.fetch_add(1);
    return false;
  }
  clients_.insert(std::move(client));
  return true;
}

void WebSocketBroadcast::AddClient(Client client) {
  // A Run that stops while we wait makes us look again: it may have started anew meanwhile.
  while (!HandToRun(Register, client)) {
    std::unique_lock lock(mu_);
    if (run_stopped_) continue;
    if (!InsertLocked(client)) {
      lock.unlock();
      client->Close();
    }
    return;
  }
}

void WebSocketBroadcast::RemoveClient(const Client& client) {
  while (!HandToRun(Unregister, client)) {
    std::lock_guard lock(mu_);
    if (run_stopped_) continue;
    clients_.erase(client);
    return;
  }
}

void WebSocketBroadcast::Send(std::string_view peer_id, std::string_view msg,
                              std::string_view event_type, std::string_view mechanism) {
  HolePunchEvent event{.PeerId = std::string(peer_id),
                       .Mechanism = std::string(mechanism),
                       .EventType = std::string(event_type),
                       .Msg = std::string(msg),
                       .TimeStamp = clock_.WallNow()};
  Offer(event.MarshalJSON());
}

bool WebSocketBroadcast::Offer(std::string message) {
  bool taken = false;
  base::Select()
      .OnSend(Broadcast, std::move(message), [&](bool ok) { taken = ok; })
      .OnDeadline(clock_, clock_.Now() + kSendTimeout, [] {})
      .Wait();
  return taken;
}

void WebSocketBroadcast::WriteToAll(const std::string& message) {
  for (const Client& client : Clients()) {
    if (client->WriteText(message, clock_, kClientWriteTimeout)) continue;
    {
      std::lock_guard lock(mu_);
      clients_.erase(client);
    }
    client->Close();
  }
}

void WebSocketBroadcast::Run(const base::Context& ctx, base::WaitGroup& wg) {
  wg.Add(1);
  auto stopped = std::make_shared<base::Event>();
  {
    std::lock_guard lock(mu_);
    run_stopped_ = stopped;
  }
  while (!ctx.IsDone()) {
    base::Select(ctx)
        .OnReceive(Broadcast, [&](std::string message) { WriteToAll(message); })
        .OnReceive(Unregister,
                   [&](Client client) {
                     std::lock_guard lock(mu_);
                     clients_.erase(client);
                   })
        .OnReceive(Register,
                   [&](Client client) {
                     std::unique_lock lock(mu_);
                     if (InsertLocked(client)) return;
                     lock.unlock();
                     client->Close();
                   })
        .Wait();
  }
  {
    // Cleared before the event fires: a woken handler then finds no Run and edits the set itself,
    // instead of looping on an event that has already fired.
    std::lock_guard lock(mu_);
    run_stopped_.reset();
  }
  stopped->Fire();
  logger::WithFields({{"module", "dataplane"}, {"fn", "hole_punching_websocket_broadcast"}})
      .Debug("Exiting hole punching websocket broadcast");
  wg.Done();
}

WebSocketBroadcast& HolePunchHub() {
  // Initialisation of a local static is thread-safe, so concurrent first calls get the same hub.
  static auto* hub = new WebSocketBroadcast();
  return *hub;
}

void Subscribe(WebSocketBroadcast& hub, const WebSocketBroadcast::Client& client,
               const base::Context& ctx, const std::function<void()>& registered) {
  hub.AddClient(client);
  if (registered) registered();
  client->ReadUntilClosed(ctx);
  // Harmless for a client that a failed write already dropped: erasing an absent entry changes
  // nothing.
  hub.RemoveClient(client);
  client->Close();
}

}  // namespace zerla::p2p
