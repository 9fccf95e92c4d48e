/*
 * Carries query events from publishers to a bounded queue found through a context value.
 * Registration attaches the queue to a derived context and closes it when the registering context
 * ends. Publishing holds the queue's mutex while it waits for room, so one blocked sender also
 * delays the others.
 */
#include "p2p-stack/core/routing/query.h"

#include <mutex>

#include "base/select.h"
#include "base/sync.h"

namespace p2p::routing {
namespace {

struct EventChannel {
  EventChannel(base::Context c, size_t capacity) : ctx(std::move(c)), ch(capacity) {}
  base::Mutex mu;
  base::Context ctx;
  base::Chan<QueryEvent> ch;
};

const base::ContextKey<std::shared_ptr<EventChannel>> kQueryEvents("routing query events");

}  // namespace

std::pair<base::Context, std::shared_ptr<base::Chan<QueryEvent>>> RegisterForQueryEvents(
    const base::Context& ctx, size_t capacity) {
  auto channel = std::make_shared<EventChannel>(ctx, capacity);
  base::AfterFunc(ctx, [channel] { channel->ch.Close(); });
  // The queue's owner is the channel record; the returned handle shares it.
  std::shared_ptr<base::Chan<QueryEvent>> out(channel, &channel->ch);
  return {base::WithValue(ctx, kQueryEvents, channel), std::move(out)};
}

void PublishQueryEvent(const base::Context& ctx, QueryEvent event) {
  const auto* found = ctx.Value(kQueryEvents);
  if (found == nullptr) return;
  EventChannel& channel = **found;
  std::lock_guard lock(channel.mu);
  // A publisher's context may end sooner than the registering one, so both are watched; either
  // releases a sender stuck on a full queue.
  base::Select(ctx)
      .OnSend(channel.ch, std::move(event), [](bool) {})
      .OnDone(channel.ctx, [] {})
      .Wait();
}

}  // namespace p2p::routing
