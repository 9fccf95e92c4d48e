#pragma once

// The observation hooks of hole punching: an event for every step worth reporting, handed to the
// embedding application's EventTracer, and counts of outcomes for an optional MetricsTracer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::holepunch {

inline constexpr const char* kDirectDialEvtT = "DirectDial";
inline constexpr const char* kProtocolErrorEvtT = "ProtocolError";
inline constexpr const char* kStartHolePunchEvtT = "StartHolePunch";
inline constexpr const char* kEndHolePunchEvtT = "EndHolePunch";
inline constexpr const char* kHolePunchAttemptEvtT = "HolePunchAttempt";

// The records of the five event types. The field name EllapsedTime keeps its double l: it is
// a JSON key that readers of the events match.
struct DirectDialEvt {
  bool Success = false;
  base::Duration EllapsedTime{};
  std::string Error;  // left out of JSON when empty
};
struct ProtocolErrorEvt {
  std::string Error;
};
struct StartHolePunchEvt {
  std::vector<std::string> RemoteAddrs;
  base::Duration RTT{};
};
struct EndHolePunchEvt {
  bool Success = false;
  base::Duration EllapsedTime{};
  std::string Error;  // left out of JSON when empty
};
struct HolePunchAttemptEvt {
  int Attempt = 0;
};
using EventRecord = std::variant<DirectDialEvt, ProtocolErrorEvt, StartHolePunchEvt,
                                 EndHolePunchEvt, HolePunchAttemptEvt>;

struct Event {
  int64_t Timestamp = 0;  // wall-clock nanoseconds since the Unix epoch
  peer::ID Peer;          // this node
  peer::ID Remote;
  std::string Type;
  EventRecord Evt;

  // {"Timestamp", "Peer", "Remote", "Type", "Evt"} in that order; IDs as base58 texts, durations
  // as whole nanoseconds.
  [[nodiscard]] std::string MarshalJSON() const;
};

// The embedding application's receiver of events. Trace runs on the task of the step that made
// the event, which goes on only once Trace returns; several steps for different peers call it at
// once, so implementations must be thread-safe.
class EventTracer {
 public:
  virtual ~EventTracer() = default;
  virtual void Trace(const Event& evt) = 0;
};

// Counts outcomes; implementations are thread-safe.
class MetricsTracer {
 public:
  virtual ~MetricsTracer() = default;
  virtual void DirectDialFinished(bool success) = 0;
  // `conn` is the direct connection that resulted, or nullptr.
  virtual void HolePunchFinished(const std::string& side, int num_attempts,
                                 const std::vector<multiaddr::Multiaddr>& remote_addrs,
                                 const std::vector<multiaddr::Multiaddr>& local_addrs,
                                 const std::shared_ptr<network::Conn>& conn) = 0;
};

// What the hole-punching service calls at each step. A tracer with neither an event nor a
// metrics tracer is the absent one: every operation does nothing. Thread-safe.
class tracer {
 public:
  // `clock` outlives the tracer.
  tracer(std::shared_ptr<EventTracer> et, std::shared_ptr<MetricsTracer> mt, peer::ID self,
         base::Clock& clock);
  // Closes, so the clean-up task never outlives the tracer.
  ~tracer();
  tracer(const tracer&) = delete;
  tracer& operator=(const tracer&) = delete;

  void DirectDialSuccessful(const peer::ID& p, base::Duration elapsed);
  void DirectDialFailed(const peer::ID& p, base::Duration elapsed, const base::Error& err);
  void ProtocolError(const peer::ID& p, const base::Error& err);
  void StartHolePunch(const peer::ID& p, const std::vector<multiaddr::Multiaddr>& remote_addrs,
                      base::Duration rtt);
  // The attempt number counts per remote peer, over both roles and across attempts, until the
  // clean-up drops a peer whose last attempt is more than 5 minutes old.
  void HolePunchAttempt(const peer::ID& p);
  void EndHolePunch(const peer::ID& p, base::Duration elapsed, const base::Error* err);
  void HolePunchFinished(const std::string& side, int num_attempts,
                         const std::vector<multiaddr::Multiaddr>& remote_addrs,
                         const std::vector<multiaddr::Multiaddr>& local_addrs,
                         const std::shared_ptr<network::Conn>& conn);

  // With an event tracer, starts the clean-up task: every 2 minutes it drops the peers whose last
  // attempt is more than 5 minutes old. Fails when the system refuses the task. Start and Close
  // belong to the service's own start and close and do not run concurrently.
  [[nodiscard]] base::Result<void> Start();
  // Ends the clean-up task and waits for it; at once when it never started. Idempotent.
  void Close();

 private:
  struct peerInfo {
    int counter = 0;
    base::Time last;
  };

  void emit(const peer::ID& remote, const char* type, EventRecord evt);
  void gc();

  std::shared_ptr<EventTracer> et_;
  std::shared_ptr<MetricsTracer> mt_;
  peer::ID self_;
  base::Clock& clock_;
  // Owns the clean-up task's lifetime: cancelled and joined by Close.
  std::unique_ptr<base::Task> cleanup_;
  base::Mutex mutex_;
  std::unordered_map<peer::ID, peerInfo> peers_;
};

// What the hole-punching service builds from its options, applied in order.
struct Settings {
  // This node's ID and the clock of its tracer, set before the options run.
  peer::ID self;
  base::Clock* clock = &base::RealClock();
  std::shared_ptr<holepunch::tracer> tracer;
};
using Option = std::function<base::Result<void>(Settings&)>;

// Each replaces the whole tracer, so the last of them wins: a service given WithMetricsTracer and
// then WithTracer reports no metrics.
[[nodiscard]] Option WithTracer(std::shared_ptr<EventTracer> et);
[[nodiscard]] Option WithMetricsTracer(std::shared_ptr<MetricsTracer> mt);

}  // namespace p2p::holepunch
