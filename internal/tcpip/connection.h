#pragma once

// One TCP connection's control block. Every field is guarded by its stack's lock; the stack's
// task drives it, callers only move bytes in and out of its buffers.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "internal/tcpip/byte_ring.h"
#include "internal/tcpip/wire.h"

namespace zerla::tcpip {

enum class TcpState {
  kSynSent,
  kSynReceived,
  kEstablished,
  kFinWait1,
  kFinWait2,
  kCloseWait,
  kClosing,
  kLastAck,
  kTimeWait,
  kClosed,
};

// Sequence numbers compare modulo 2^32.
[[nodiscard]] inline bool SeqLt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
[[nodiscard]] inline bool SeqLe(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

struct Tuple {
  Ipv4 local_ip = 0;
  uint16_t local_port = 0;
  Ipv4 remote_ip = 0;
  uint16_t remote_port = 0;
  bool operator==(const Tuple&) const = default;
};

struct TupleHash {
  size_t operator()(const Tuple& t) const {
    uint64_t a = (uint64_t{t.local_ip} << 32) | t.remote_ip;
    uint64_t b = (uint64_t{t.local_port} << 16) | t.remote_port;
    return std::hash<uint64_t>()(a * 0x9e3779b97f4a7c15ULL ^ b);
  }
};

class ListenerState;

class Connection {
 public:
  Connection(const Tuple& t, size_t send_buffer, size_t receive_buffer)
      : tuple(t), send_buf(send_buffer), recv_buf(receive_buffer) {}

  Tuple tuple;
  TcpState state = TcpState::kClosed;
  uint64_t serial = 0;  // creation order: the oldest goes first when room is needed

  // Sending. `send_buf` holds the bytes from snd_una on.
  uint32_t iss = 0;
  uint32_t snd_una = 0;
  uint32_t snd_nxt = 0;
  uint32_t snd_max = 0;  // the highest sequence number sent so far, plus one
  uint32_t snd_wnd = 0;  // scaled
  uint32_t max_snd_wnd = 0;
  uint32_t snd_wl1 = 0;
  uint32_t snd_wl2 = 0;
  uint8_t snd_wscale = 0;
  bool window_scaling = false;  // both ends offered it
  bool timestamps = false;      // both ends offered them
  uint32_t ts_recent = 0;       // the peer's timestamp to echo
  uint32_t last_ack_sent = 0;   // rcv_nxt as our last ACK carried it
  uint16_t send_mss = 536;
  ByteRing send_buf;
  bool fin_queued = false;  // the application has finished writing
  uint32_t fin_seq = 0;     // valid when fin_queued

  // Receiving. `recv_buf` holds in-order bytes not yet read.
  uint32_t irs = 0;
  uint32_t rcv_nxt = 0;
  uint32_t rcv_adv = 0;  // the right edge of the window last advertised
  uint8_t rcv_wscale = 0;
  uint64_t rcv_offset = 0;  // stream offset of rcv_nxt
  ByteRing recv_buf;
  std::map<uint64_t, base::Bytes> out_of_order;  // by stream offset, never overlapping
  size_t out_of_order_bytes = 0;
  bool fin_received = false;
  int unacked_segments = 0;  // received since our last ACK

  // Round-trip estimate and timers.
  bool have_rtt = false;
  base::Duration srtt{};
  base::Duration rttvar{};
  base::Duration rto{};
  std::optional<uint32_t> rtt_seq;  // the segment being timed
  base::Time rtt_start{};
  int retries = 0;                             // consecutive expiries of the current timer
  std::optional<base::Time> first_retransmit;  // of the oldest unacknowledged data
  std::optional<base::Time> rtx_deadline;
  std::optional<base::Time> persist_deadline;
  std::optional<base::Time> ack_deadline;
  std::optional<base::Time> close_deadline;  // TIME-WAIT or FIN-WAIT-2 expiry
  bool ack_now = false;
  // Owed as an ACK of its own: a duplicate ACK only counts at the sender when it carries no data.
  bool duplicate_ack_now = false;

  // Congestion control.
  uint32_t cwnd = 0;
  uint32_t ssthresh = UINT32_MAX;
  uint32_t bytes_acked = 0;  // toward the next increase in congestion avoidance
  int dupacks = 0;
  bool in_recovery = false;
  uint32_t recover = 0;

  // The application's side.
  std::optional<base::Error> error;         // why it ended, for the next call
  bool user_closed = false;                 // incoming data is discarded
  std::shared_ptr<ListenerState> listener;  // a passive connection until accepted
  bool dirty = false;                       // queued for output by the task
  base::Signal readable;
  base::Signal writable;  // also raised when a dial completes or fails

  [[nodiscard]] size_t InFlight() const { return snd_nxt - snd_una; }
  [[nodiscard]] bool Synchronized() const {
    return state != TcpState::kSynSent && state != TcpState::kSynReceived &&
           state != TcpState::kClosed;
  }
};

class ListenerState {
 public:
  ListenerState(Ipv4 ip, uint16_t port) : ip(ip), port(port) {}
  Ipv4 ip;  // 0: every local address
  uint16_t port;
  std::deque<std::shared_ptr<Connection>> half_open;
  std::deque<std::shared_ptr<Connection>> ready;
  bool closed = false;
  base::Signal acceptable;
};

}  // namespace zerla::tcpip
