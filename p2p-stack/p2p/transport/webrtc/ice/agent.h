#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/endpoint.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "p2p-stack/p2p/transport/webrtc/ice/checks.h"
#include "p2p-stack/p2p/transport/webrtc/ice/udp_mux.h"
#include "quic/sys_conn.h"

// The ICE agent of a WebRTC-direct connection, one component, UDP only. The dialler runs a full
// controlling agent over host sockets of its own against the listener's single host candidate;
// the listener runs a lite, controlled agent over the packet connection the UDP mux gives it.
// Both keep the selected pair alive, judge liveness by what they hear, and carry the datagrams
// that are not STUN (DTLS) between the pair and the layer above.
namespace p2p::webrtc::ice {

using namespace std::chrono_literals;

// The liveness timers of one connection.
struct iceTimeouts {
  // No valid request or answer for this long: disconnected.
  base::Duration Disconnect = 20s;
  // For this long (or, before a pair was found, since the start): failed, for good.
  base::Duration Failed = 30s;
  // The controlling side checks the selected pair this often.
  base::Duration Keepalive = 15s;
};

enum class ConnectionState { kNew, kChecking, kConnected, kDisconnected, kFailed, kClosed };
[[nodiscard]] std::string_view StateName(ConnectionState s);

enum class CandidateType { kHost, kPeerReflexive };

struct CandidatePair {
  base::Endpoint local;
  CandidateType local_type = CandidateType::kHost;
  base::Endpoint remote;
  friend bool operator==(const CandidatePair&, const CandidatePair&) = default;
};

// Refusals and drops, for tests and diagnostics.
struct AgentCounters {
  uint64_t requests = 0;                  // valid checks answered with success
  uint64_t answers = 0;                   // valid answers to our own checks
  uint64_t unauthenticated_requests = 0;  // answered 400/401 or dropped; taught nothing
  uint64_t unauthenticated_answers = 0;   // answers whose integrity failed, ignored
  uint64_t stray_datagrams = 0;           // data not from the pair, or before there is one
  uint64_t refused_transactions = 0;      // the in-flight table was full
  uint64_t refused_pairs = 0;             // a new remote address beyond the pair bound
};

struct AgentConfig {
  Credentials local;
  // The lite side only uses the fragment; the password is the controlling side's key.
  Credentials remote;
  iceTimeouts timeouts;
  // Drives every timer; outlives the agent.
  base::Clock* clock = &base::RealClock();
  // Every change of state, in order, once each; closed is the last. Called on the agent's
  // reading thread or the clock's, never with a lock of the agent held: it may call any method
  // of the agent, Close included.
  std::function<void(ConnectionState)> on_state;
  // Each datagram of the pair that is not STUN, on the reading thread; keep it short.
  std::function<void(base::ByteSpan)> on_data;
};

class Agent {
 public:
  // A full controlling agent pairing each socket with `remote`. `sockets` are the host
  // candidates, at least one; the agent owns them and closes them in Close.
  [[nodiscard]] static base::Result<std::unique_ptr<Agent>> NewControlling(
      AgentConfig config, std::vector<std::shared_ptr<::quic::PacketConn>> sockets,
      const base::Endpoint& remote);
  // A lite controlled agent answering checks on `conn`, which it owns and closes in Close.
  [[nodiscard]] static base::Result<std::unique_ptr<Agent>> NewLite(
      AgentConfig config, std::shared_ptr<::quic::PacketConn> conn);
  // A lite agent on the connection `mux` gives for the local fragment on its listen address;
  // closing the agent closes that connection, which leaves the mux.
  [[nodiscard]] static base::Result<std::unique_ptr<Agent>> NewLiteOnMux(AgentConfig config,
                                                                         UDPMux& mux);

  // Closes, and waits for the reading thread. Not to be destroyed from its own callbacks.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  [[nodiscard]] ConnectionState State() const;
  // The nominated pair; nullopt before nomination (and after close).
  [[nodiscard]] std::optional<CandidatePair> SelectedPair() const;
  // Sends `datagram` over the selected pair or, before nomination, over the first pair that
  // answered (lite: that sent a valid check). Fails before there is one and after close.
  [[nodiscard]] base::Result<size_t> Write(base::ByteSpan datagram);
  // Ends checks, timers and reading, closes the sockets and reports closed. Idempotent;
  // thread-safe; may be called from the callbacks.
  void Close();
  [[nodiscard]] AgentCounters Counters() const;

  class Core;

 private:
  Agent(std::shared_ptr<Core> core, std::vector<std::shared_ptr<::quic::PacketConn>> sockets);
  [[nodiscard]] base::Result<void> Start();

  std::shared_ptr<Core> core_;
  std::vector<std::shared_ptr<::quic::PacketConn>> sockets_;
  std::unique_ptr<base::Task> reader_;
  // Serialises the joins of Close calls made outside callbacks.
  base::Mutex close_mu_;
};

// Host candidates for a dialler: one UDP socket on each address of `family` (AF_INET or
// AF_INET6) of every interface that is up, loopback included. Fails when none could be opened.
[[nodiscard]] base::Result<std::vector<std::shared_ptr<::quic::PacketConn>>> GatherHostSockets(
    sa_family_t family);

}  // namespace p2p::webrtc::ice
