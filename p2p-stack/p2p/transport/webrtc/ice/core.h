#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/endpoint.h"
#include "base/sync.h"
#include "base/time.h"
#include "p2p-stack/p2p/transport/webrtc/ice/agent.h"
#include "p2p-stack/p2p/transport/webrtc/ice/transactions.h"
#include "p2p-stack/p2p/transport/webrtc/log.h"

// The state of one agent, shared by its reading thread, the clock's thread and the callers of
// Agent. Everything is decided under `mu_`; datagrams go out and callbacks run after it is let
// go, so that a callback may call back in and a slow socket holds up no decision.
namespace p2p::webrtc::ice {

// The logger of the ICE layer.
[[nodiscard]] const stackLogger& IceLog();

class Agent::Core : public std::enable_shared_from_this<Agent::Core> {
 public:
  // Pacing of the first checks, one pair after the other.
  static constexpr base::Duration kPacing = base::milliseconds(50);
  // While disconnected, the selected pair is probed this often, so that a peer that comes back
  // is heard before the failed timeout.
  static constexpr base::Duration kProbeInterval = base::seconds(1);
  // Remote addresses an agent pairs with: one is expected, a few more come from peer-reflexive
  // sources of valid checks.
  static constexpr size_t kMaxPairs = 8;

  Core(AgentConfig config, bool lite, std::vector<std::shared_ptr<::quic::PacketConn>> sockets,
       std::optional<base::Endpoint> remote);

  // Starts checking (controlling) or waiting for checks (lite).
  void Begin();
  // One datagram read on socket `socket`; the reading thread only.
  void OnDatagram(size_t socket, const base::Endpoint& from, base::ByteSpan datagram);
  // Stops all work and reports closed. True for the call that did it.
  bool Shutdown();
  // Closes the sockets once; afterwards nothing is sent.
  void CloseSockets();
  // Waits until no callback runs on another thread.
  void AwaitCallbacks() { delivering_wg_.Wait(); }
  // True on a thread that is inside one of the agent's callbacks.
  [[nodiscard]] static bool InCallback();

  [[nodiscard]] const std::vector<std::shared_ptr<::quic::PacketConn>>& Sockets() const {
    return sockets_;
  }
  [[nodiscard]] ConnectionState State() const;
  [[nodiscard]] std::optional<CandidatePair> SelectedPair() const;
  [[nodiscard]] base::Result<size_t> Write(base::ByteSpan datagram);
  [[nodiscard]] AgentCounters Counters() const;

 private:
  enum class CheckState { kWaiting, kInProgress, kSucceeded, kFailed };
  struct Pair {
    size_t socket = 0;
    base::Endpoint remote;
    CheckState check = CheckState::kWaiting;
    // Our address as the peer saw it, from its answer.
    std::optional<base::Endpoint> mapped;
  };
  struct Outgoing {
    size_t socket = 0;
    base::Bytes bytes;
    base::Endpoint to;
  };
  // What one decision leaves to do once the lock is let go.
  struct Effects {
    std::vector<Outgoing> sends;
    bool deliver_data = false;
  };

  void HandleRequest(size_t socket, const base::Endpoint& from, const Message& m, base::Time now,
                     Effects& fx);
  void HandleAnswer(size_t socket, const base::Endpoint& from, const Message& m, base::Time now,
                    Effects& fx);
  void OnWake(uint64_t arming);
  // Sends the check of pair `index` now, as a new transaction.
  void SendCheck(size_t index, Purpose purpose, base::Time now, Effects& fx);
  void SendConsentProbe(base::Time now, Effects& fx);
  void Heard(base::Time now);
  void UpdateLiveness(base::Time now);
  void SetState(ConnectionState s);
  void Select(size_t index, base::Time now);
  // The pair of `socket` and `remote`, added when there is room; nullopt otherwise.
  std::optional<size_t> PairFor(size_t socket, const base::Endpoint& remote);
  [[nodiscard]] std::optional<size_t> DataPair() const { return selected_ ? selected_ : current_; }
  [[nodiscard]] CandidatePair Describe(size_t index) const;
  // Schedules the clock's call for the earliest thing due.
  void Rearm();
  // Sends, then runs the callbacks queued so far.
  void Finish(Effects& fx);
  void Send(const std::vector<Outgoing>& sends);
  void DeliverStates();

  const AgentConfig config_;
  const bool lite_;
  const uint64_t tie_breaker_;
  const std::vector<std::shared_ptr<::quic::PacketConn>> sockets_;
  const std::vector<base::Endpoint> local_addrs_;

  mutable base::Mutex mu_;
  bool controlling_;
  bool closed_ = false;
  ConnectionState state_ = ConnectionState::kNew;
  std::vector<Pair> pairs_;
  Transactions transactions_;
  std::optional<size_t> current_;
  std::optional<size_t> selected_;
  bool nominating_ = false;
  base::Time last_heard_{};
  std::optional<base::Time> next_check_;
  std::optional<base::Time> next_probe_;
  std::optional<base::Clock::TimerId> wake_id_;
  std::optional<base::Time> wake_at_;
  uint64_t arming_ = 0;
  AgentCounters counters_;
  // State changes not yet handed to the callback, and whether a thread is handing them over.
  std::deque<ConnectionState> pending_states_;
  bool delivering_ = false;
  base::WaitGroup delivering_wg_;

  // Held while a socket is used for sending, and while the sockets are closed.
  base::Mutex send_mu_;
  bool sockets_closed_ = false;
};

}  // namespace p2p::webrtc::ice
