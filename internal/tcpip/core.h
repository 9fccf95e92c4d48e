#pragma once

// The state of one stack instance and its task's work: input, timers and output. Everything
// below `mu` is touched under it; callers take it briefly to move bytes, the task for each pass.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/event.h"
#include "base/random.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/timer.h"
#include "internal/tcpip/connection.h"
#include "internal/tcpip/stack.h"

namespace zerla::tcpip {

enum class Counter {
  kPacketsIn,
  kPacketsOut,
  kHandled,
  kMalformed,
  kFragments,
  kNotLocal,
  kInboundFull,
  kOutboundFull,
  kOversized,
  kResetsSent,
  kOutOfWindow,
  kChallengeAcks,
  kHalfOpenDropped,
  kAcceptQueueFull,
  kConnectionLimit,
  kOutOfOrderDropped,
  kRetransmits,
  kFastRetransmits,
  kTimeouts,
  kUdpDropped,
  kWindowProbes,
  kCount,
};

// A name lookup waiting for its answer.
struct PendingQuery {
  uint16_t id = 0;
  Ipv4 server = 0;
  std::optional<base::Result<Ipv4>> answer;
  base::Signal done;
};

class Core {
 public:
  Core(Options options, std::vector<Ipv4> local, std::vector<Ipv4> dns);

  // The task's loop, until `ctx` is done.
  void Run(const base::Context& ctx);
  // Fails everything blocked and frees the tables; the task has ended.
  void Shutdown();

  void Count(Counter c, uint64_t n = 1) {
    counters_[static_cast<size_t>(c)].fetch_add(n, std::memory_order_relaxed);
  }
  [[nodiscard]] Stats Snapshot() const;

  // Waits for `signal` (without the lock), the stack's close, `ctx` or `deadline`.
  [[nodiscard]] base::Result<void> Wait(base::Signal& signal, const base::Context& ctx,
                                        std::optional<base::Time> deadline);

  // Queues `c` for the task's next output pass.
  void MarkDirty(const std::shared_ptr<Connection>& c);
  // A new connection in the table; the oldest TIME-WAIT one makes room when the table is full.
  [[nodiscard]] std::shared_ptr<Connection> AddConnection(const Tuple& t);
  void Remove(Connection& c);
  // Ends `c` with `err` (nullopt: quietly), waking its waiters; with `reset`, tells the peer.
  void Abort(Connection& c, std::optional<base::Error> err, bool reset);
  [[nodiscard]] uint16_t FreePort(Ipv4 local, Ipv4 remote, uint16_t remote_port);
  [[nodiscard]] uint32_t InitialSequence(const Tuple& t);
  void StartSyn(Connection& c, TcpState state);

  // The application read, wrote or closed: send what is due (window updates, data, FIN).
  void AfterRead(Connection& c);
  void CloseListener(ListenerState& l);

  base::Result<void> SendQuery(PendingQuery& q, uint16_t local_port, base::ByteSpan query);

  Options options;
  base::Clock& clock;
  base::Random& random;
  std::vector<Ipv4> local_addresses;
  std::vector<Ipv4> dns_servers;
  uint16_t mss = 0;  // ours: the MTU less both headers

  mutable base::Mutex mu;
  std::unordered_map<Tuple, std::shared_ptr<Connection>, TupleHash> table;
  std::map<std::pair<Ipv4, uint16_t>, std::shared_ptr<ListenerState>> listeners;
  std::map<uint16_t, std::shared_ptr<PendingQuery>> queries;  // by local port
  bool closed = false;

  base::Event closed_event;
  base::Chan<base::Bytes> outbound;
  base::Chan<base::Bytes> inbound;
  base::Signal wake;
  std::atomic<bool> output_blocked{false};

 private:
  void HandlePacket(base::ByteSpan bytes);
  void HandleTcp(const Packet& p, const TcpSegment& seg);
  void HandleUdp(const Packet& p, const UdpDatagram& udp);
  void HandleListen(const std::shared_ptr<ListenerState>& l, const Packet& p,
                    const TcpSegment& seg);
  void HandleSynSent(Connection& c, const TcpSegment& seg);
  void HandleSegment(Connection& c, const TcpSegment& seg);
  // The ACK field of a synchronized connection; false when the segment is to be dropped.
  bool HandleAck(Connection& c, const TcpSegment& seg);
  void HandleText(Connection& c, const TcpSegment& seg);
  void HandleFin(Connection& c);
  void Acknowledged(Connection& c, uint32_t ack);
  void SampleRtt(Connection& c, base::Duration sample);
  void ApplyPeerOptions(Connection& c, const TcpSegment& seg);
  void EnterTimeWait(Connection& c);
  void Established(Connection& c);

  // Output.
  void Output(Connection& c);
  // Sends [seq, seq+len) of the send buffer (len may be 0) with `flags`; false when the outbound
  // queue had no room.
  bool SendSegment(Connection& c, uint32_t seq, size_t len, uint8_t flags);
  // From snd_max: after a retransmission time-out snd_nxt is back at snd_una, and a peer that
  // has the later bytes already would drop an ACK numbered below them as old.
  void SendAck(Connection& c) { (void)SendSegment(c, c.snd_max, 0, kAck); }
  void SendResetFor(const Packet& p, const TcpSegment& seg);
  void SendChallengeAck(Connection& c);
  [[nodiscard]] uint16_t WindowField(Connection& c, bool syn);
  bool Emit(base::Bytes packet);
  [[nodiscard]] bool HasRoom(size_t reserve) const;

  // Timers.
  void RunTimers(base::Time now);
  void OnRetransmitTimer(Connection& c, base::Time now);
  void OnPersistTimer(Connection& c, base::Time now);
  // From `now`, taken before the segment left: a reader of the packet may move a test's clock
  // before the deadline is computed.
  void ArmRetransmit(Connection& c, base::Time now);
  [[nodiscard]] base::Duration BackedOff(const Connection& c) const;
  [[nodiscard]] std::optional<base::Time> NextDeadline() const;
  void FlushDirty();

  [[nodiscard]] bool IsLocal(Ipv4 ip) const;
  [[nodiscard]] std::shared_ptr<ListenerState> FindListener(Ipv4 ip, uint16_t port) const;
  // Queues `c` for the next pass without waking the task: the outbound queue is full.
  void Postpone(Connection& c);
  void SendReset(const Tuple& t, uint32_t seq, uint32_t ack, uint8_t flags);

  std::array<std::atomic<uint64_t>, static_cast<size_t>(Counter::kCount)> counters_{};
  base::Timer timer_;
  std::vector<std::shared_ptr<Connection>> dirty_;
  std::array<uint8_t, 32> isn_secret_{};
  uint16_t ip_id_ = 0;
  uint64_t next_serial_ = 0;
};

}  // namespace zerla::tcpip
