/*
 * Turns the steps of hole punching into timestamped events for an EventTracer and passes outcomes
 * on to a MetricsTracer. Either may be null, and its share of the work then falls away. Events
 * pass through emit, which adds the time and this node's ID. Attempt numbers sit in a map under a
 * mutex, shared by the calling steps and a clean-up task that runs from Start to Close. The
 * options at the end build a tracer from Settings.
 */
#include "p2p-stack/p2p/protocol/holepunch/tracer.h"

#include <chrono>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/select.h"
#include "base/timer.h"

namespace p2p::holepunch {
namespace {

using Json = nlohmann::ordered_json;

constexpr base::Duration kCleanupInterval = base::minutes(2);
// Compared strictly and only at a pass, so an entry outlives this age a little: after an attempt
// at minute 0, the pass at 4 keeps it and the pass at 6 drops it.
constexpr base::Duration kMaxPeerAge = base::minutes(5);

// Fields in declaration order; an empty error text is left out.
Json RecordJSON(const EventRecord& evt) {
  return std::visit(
      [](const auto& r) -> Json {
        using T = std::decay_t<decltype(r)>;
        Json j = Json::object();
        if constexpr (std::is_same_v<T, DirectDialEvt> || std::is_same_v<T, EndHolePunchEvt>) {
          j["Success"] = r.Success;
          j["EllapsedTime"] = r.EllapsedTime.count();
          if (!r.Error.empty()) j["Error"] = r.Error;
        } else if constexpr (std::is_same_v<T, ProtocolErrorEvt>) {
          // Written even when empty, unlike the error below a Success flag: the text is all this
          // record holds.
          j["Error"] = r.Error;
        } else if constexpr (std::is_same_v<T, StartHolePunchEvt>) {
          j["RemoteAddrs"] = r.RemoteAddrs;
          j["RTT"] = r.RTT.count();
        } else {
          // Takes the one alternative left, HolePunchAttemptEvt; a new record type without an
          // Attempt field fails to compile here until it gets its own branch.
          j["Attempt"] = r.Attempt;
        }
        return j;
      },
      evt);
}

}  // namespace

std::string Event::MarshalJSON() const {
  // ordered_json keeps insertion order, so the order of these statements is the order of the keys
  // in the text.
  Json j = Json::object();
  j["Timestamp"] = Timestamp;
  j["Peer"] = Peer.String();
  j["Remote"] = Remote.String();
  j["Type"] = Type;
  j["Evt"] = RecordJSON(Evt);
  return j.dump();
}

tracer::tracer(std::shared_ptr<EventTracer> et, std::shared_ptr<MetricsTracer> mt, peer::ID self,
               base::Clock& clock)
    : et_(std::move(et)), mt_(std::move(mt)), self_(std::move(self)), clock_(clock) {}

tracer::~tracer() { Close(); }

void tracer::emit(const peer::ID& remote, const char* type, EventRecord evt) {
  // Callers that also report metrics rely on this check and call emit unconditionally.
  if (!et_) return;
  const auto wall = clock_.WallNow().time_since_epoch();
  et_->Trace(Event{
      .Timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count(),
      .Peer = self_,
      .Remote = remote,
      .Type = type,
      .Evt = std::move(evt),
  });
}

void tracer::DirectDialSuccessful(const peer::ID& p, base::Duration elapsed) {
  emit(p, kDirectDialEvtT, DirectDialEvt{.Success = true, .EllapsedTime = elapsed, .Error = {}});
  if (mt_) mt_->DirectDialFinished(true);
}

void tracer::DirectDialFailed(const peer::ID& p, base::Duration elapsed, const base::Error& err) {
  emit(p, kDirectDialEvtT,
       DirectDialEvt{.Success = false, .EllapsedTime = elapsed, .Error = err.Message()});
  if (mt_) mt_->DirectDialFinished(false);
}

void tracer::ProtocolError(const peer::ID& p, const base::Error& err) {
  emit(p, kProtocolErrorEvtT, ProtocolErrorEvt{.Error = err.Message()});
}

void tracer::StartHolePunch(const peer::ID& p,
                            const std::vector<multiaddr::Multiaddr>& remote_addrs,
                            base::Duration rtt) {
  // emit would drop the event anyway; returning here saves turning every address into text.
  if (!et_) return;
  StartHolePunchEvt evt{.RemoteAddrs = {}, .RTT = rtt};
  evt.RemoteAddrs.reserve(remote_addrs.size());
  for (const multiaddr::Multiaddr& a : remote_addrs) evt.RemoteAddrs.push_back(a.String());
  emit(p, kStartHolePunchEvtT, std::move(evt));
}

void tracer::HolePunchAttempt(const peer::ID& p) {
  // Nothing may be counted without an event tracer: Start runs no clean-up then, and peers_ would
  // only grow.
  if (!et_) return;
  int attempt = 0;
  {
    // Held for the count alone and released before emit, so a slow EventTracer blocks neither
    // other attempts nor gc. Two concurrent attempts at one peer get different numbers but may be
    // reported in either order.
    std::lock_guard lock(mutex_);
    // A peer not in the map is inserted with counter 0, so its first attempt is number 1.
    peerInfo& info = peers_[p];
    attempt = ++info.counter;
    info.last = clock_.Now();
  }
  emit(p, kHolePunchAttemptEvtT, HolePunchAttemptEvt{.Attempt = attempt});
}

// A null err means success. An error with an empty message still gives Success false, but no Error
// key in the JSON.
void tracer::EndHolePunch(const peer::ID& p, base::Duration elapsed, const base::Error* err) {
  emit(p, kEndHolePunchEvtT,
       EndHolePunchEvt{.Success = err == nullptr,
                       .EllapsedTime = elapsed,
                       .Error = err == nullptr ? std::string() : err->Message()});
}

void tracer::HolePunchFinished(const std::string& side, int num_attempts,
                               const std::vector<multiaddr::Multiaddr>& remote_addrs,
                               const std::vector<multiaddr::Multiaddr>& local_addrs,
                               const std::shared_ptr<network::Conn>& conn) {
  if (mt_) mt_->HolePunchFinished(side, num_attempts, remote_addrs, local_addrs, conn);
}

base::Result<void> tracer::Start() {
  // A second Start while the task exists keeps that task; after Close, Start can launch a new one.
  if (!et_ || cleanup_) return {};
  auto task = base::Task::Start([this](const base::Context& ctx) {
    // Re-armed only after each pass, so a pass never overlaps the next.
    base::Timer timer(clock_);
    while (!ctx.IsDone()) {
      timer.Reset(clock_.Now() + kCleanupInterval);
      base::Select(ctx)
          .OnReceive(timer.Channel(),
                     [&](base::Time) {
                       timer.SetRead();
                       gc();
                     })
          .Wait();
    }
  });
  if (!task) return std::unexpected(std::move(task).error());
  cleanup_ = std::move(*task);
  return {};
}

void tracer::Close() {
  if (!cleanup_) return;
  // Cancel has to come before Join, since the loop ends only when its context is done. mutex_ is
  // not held here, because a pass still in gc needs it to finish.
  cleanup_->Cancel();
  cleanup_->Join();
  cleanup_.reset();
}

void tracer::gc() {
  const base::Time now = clock_.Now();
  std::lock_guard lock(mutex_);
  std::erase_if(peers_, [&](const auto& entry) { return now - entry.second.last > kMaxPeerAge; });
}

Option WithTracer(std::shared_ptr<EventTracer> et) {
  // The clock and ID are read when the option is applied, not when it is made, and s.clock must
  // not be null. Applying the option again builds a new tracer around the same receiver.
  return [et = std::move(et)](Settings& s) -> base::Result<void> {
    s.tracer = std::make_shared<tracer>(et, nullptr, s.self, *s.clock);
    return {};
  };
}

Option WithMetricsTracer(std::shared_ptr<MetricsTracer> mt) {
  return [mt = std::move(mt)](Settings& s) -> base::Result<void> {
    s.tracer = std::make_shared<tracer>(nullptr, mt, s.self, *s.clock);
    return {};
  };
}

}  // namespace p2p::holepunch
