// What a connection sends and when: data within the peer's and the congestion window, FIN,
// ACKs (delayed within RFC 9293's limits), zero-window probes, and the timers behind them.
#include <cerrno>
#include <chrono>

#include "internal/tcpip/core.h"

namespace zerla::tcpip {
namespace {

// Outbound slots kept free of data, so that ACKs and control segments still leave.
constexpr size_t kControlReserve = 8;

bool Due(const std::optional<base::Time>& deadline, base::Time now) {
  return deadline && *deadline <= now;
}

TcpHeader HeaderFor(const Tuple& t, uint32_t seq, uint32_t ack, uint8_t flags) {
  TcpHeader h;
  h.src = t.local_ip;
  h.dst = t.remote_ip;
  h.src_port = t.local_port;
  h.dst_port = t.remote_port;
  h.seq = seq;
  h.ack = ack;
  h.flags = flags;
  return h;
}

}  // namespace

uint16_t Core::WindowField(Connection& c, bool syn) {
  const size_t cap = c.recv_buf.Capacity();
  const size_t free = c.user_closed ? cap : c.recv_buf.Free();
  const size_t adv = SeqLt(c.rcv_nxt, c.rcv_adv) ? c.rcv_adv - c.rcv_nxt : 0;
  // Receiver-side silly window avoidance: the edge moves only by a worthwhile amount.
  const size_t step = std::min<size_t>(cap / 2, mss);
  const size_t wnd = free >= adv + step ? free : adv;
  if (syn) {
    auto field = static_cast<uint16_t>(std::min<size_t>(wnd, 0xffff));
    c.rcv_adv = c.rcv_nxt + field;
    return field;
  }
  auto field = static_cast<uint16_t>(std::min<size_t>(wnd >> c.rcv_wscale, 0xffff));
  uint32_t edge = c.rcv_nxt + (uint32_t{field} << c.rcv_wscale);
  if (SeqLt(c.rcv_adv, edge)) c.rcv_adv = edge;
  return field;
}

bool Core::SendSegment(Connection& c, uint32_t seq, size_t len, uint8_t flags) {
  TcpHeader h = HeaderFor(c.tuple, seq, (flags & kAck) ? c.rcv_nxt : 0, flags);
  const bool syn = (flags & kSyn) != 0;
  h.window = WindowField(c, syn);
  if (syn) {
    h.mss = mss;
    if (c.state == TcpState::kSynSent || c.window_scaling) h.window_scale = c.rcv_wscale;
  }
  if ((syn && c.state == TcpState::kSynSent) || (c.timestamps && !(flags & kRst))) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch());
    h.timestamps =
        TcpFields::Timestamps{.value = static_cast<uint32_t>(ms.count()), .echo = c.ts_recent};
  }
  base::Bytes packet = StartTcp(h, len, ip_id_++);
  if (len > 0) c.send_buf.Copy(seq - c.snd_una, TcpPayloadOf(packet));
  FinishTcp(packet);
  if (flags & kAck) {
    c.last_ack_sent = c.rcv_nxt;
    c.unacked_segments = 0;
    c.ack_deadline.reset();
    c.ack_now = false;
  }
  return Emit(std::move(packet));
}

void Core::SendReset(const Tuple& t, uint32_t seq, uint32_t ack, uint8_t flags) {
  TcpHeader h = HeaderFor(t, seq, ack, flags);
  Count(Counter::kResetsSent);
  (void)Emit(BuildTcp(h, {}, ip_id_++));
}

void Core::SendResetFor(const Packet& p, const TcpSegment& seg) {
  Tuple t{p.dst, seg.dst_port, p.src, seg.src_port};
  if (seg.flags & kAck) {
    SendReset(t, seg.ack, 0, kRst);
    return;
  }
  uint32_t len = static_cast<uint32_t>(seg.payload.size()) + ((seg.flags & kSyn) ? 1 : 0) +
                 ((seg.flags & kFin) ? 1 : 0);
  SendReset(t, 0, seg.seq + len, kRst | kAck);
}

void Core::SendChallengeAck(Connection& c) {
  Count(Counter::kChallengeAcks);
  SendAck(c);
}

void Core::Postpone(Connection& c) {
  output_blocked.store(true, std::memory_order_relaxed);
  if (c.dirty) return;
  if (auto it = table.find(c.tuple); it != table.end()) {
    c.dirty = true;
    dirty_.push_back(it->second);
  }
}

void Core::Output(Connection& c) {
  const base::Time now = clock.Now();
  const bool sends_data = c.state == TcpState::kEstablished || c.state == TcpState::kCloseWait ||
                          c.state == TcpState::kFinWait1 || c.state == TcpState::kClosing ||
                          c.state == TcpState::kLastAck;
  if (c.duplicate_ack_now && c.Synchronized()) {
    c.duplicate_ack_now = false;
    SendAck(c);
  }
  if (sends_data) {
    for (;;) {
      const size_t queued = c.send_buf.Size();
      const size_t sent = c.snd_nxt - c.snd_una;
      if (sent >= queued) break;
      const size_t avail = queued - sent;
      // Limited transmit: each of the first two duplicate ACKs lets one new segment out, so
      // that a small window still brings the third one instead of waiting for the timer.
      size_t cwnd = c.cwnd;
      if (!c.in_recovery && c.dupacks > 0 && c.dupacks < 3) cwnd += size_t(c.dupacks) * c.send_mss;
      const size_t wnd = std::min<size_t>(c.snd_wnd, cwnd);
      if (sent >= wnd) break;
      const size_t len = std::min({avail, wnd - sent, size_t{c.send_mss}});
      if (len < c.send_mss && sent > 0) {
        // Sender-side silly window avoidance and Nagle: a small segment waits for an ACK
        // unless it ends the stream or fills half the largest window the peer offered.
        if (len < avail && len < c.max_snd_wnd / 2) break;
        if (len == avail && !c.fin_queued) break;
      }
      if (!HasRoom(kControlReserve)) {
        Postpone(c);
        break;
      }
      const bool last = len == avail;
      const bool fin = last && c.fin_queued;
      if (!c.rtx_deadline) ArmRetransmit(c, now);
      if (!c.rtt_seq && c.snd_nxt == c.snd_max) {
        c.rtt_seq = c.snd_nxt;
        c.rtt_start = now;
      }
      (void)SendSegment(c, c.snd_nxt, len, kAck | (last ? kPsh : 0) | (fin ? kFin : 0));
      c.snd_nxt += static_cast<uint32_t>(len) + (fin ? 1 : 0);
      if (SeqLt(c.snd_max, c.snd_nxt)) c.snd_max = c.snd_nxt;
    }
    if (c.fin_queued && c.snd_nxt == c.fin_seq) {
      if (!c.rtx_deadline) ArmRetransmit(c, now);
      (void)SendSegment(c, c.fin_seq, 0, kAck | kFin);
      c.snd_nxt = c.fin_seq + 1;
      if (SeqLt(c.snd_max, c.snd_nxt)) c.snd_max = c.snd_nxt;
    }
    const bool waiting = c.send_buf.Size() > c.snd_nxt - c.snd_una;
    if (waiting && c.snd_wnd == 0 && c.snd_nxt == c.snd_una) {
      // The peer's window is shut and nothing is in flight to bring its reopening: probe.
      if (!c.persist_deadline) c.persist_deadline = now + BackedOff(c);
    } else {
      c.persist_deadline.reset();
    }
  }
  if (c.ack_now && c.state != TcpState::kClosed && c.state != TcpState::kSynSent) SendAck(c);
}

void Core::AfterRead(Connection& c) {
  const size_t cap = c.recv_buf.Capacity();
  const size_t adv = SeqLt(c.rcv_nxt, c.rcv_adv) ? c.rcv_adv - c.rcv_nxt : 0;
  // Tell the peer of a window that has opened from small to worthwhile; a window that is
  // mostly open moves on with the ACKs of its data.
  if (adv < cap / 2 && c.recv_buf.Free() >= adv + std::min<size_t>(cap / 2, mss) &&
      c.Synchronized()) {
    c.ack_now = true;
    if (auto it = table.find(c.tuple); it != table.end()) MarkDirty(it->second);
  }
}

base::Duration Core::BackedOff(const Connection& c) const {
  base::Duration d = c.rto;
  for (int i = 0; i < c.retries && d < options.timing.max_rto; ++i) d *= 2;
  return std::min(d, options.timing.max_rto);
}

void Core::ArmRetransmit(Connection& c, base::Time now) { c.rtx_deadline = now + c.rto; }

void Core::RunTimers(base::Time now) {
  std::vector<std::shared_ptr<Connection>> due;
  for (auto& [tuple, c] : table) {
    if (Due(c->rtx_deadline, now) || Due(c->persist_deadline, now) || Due(c->ack_deadline, now) ||
        Due(c->close_deadline, now)) {
      due.push_back(c);
    }
  }
  for (auto& c : due) {
    if (c->state == TcpState::kClosed) continue;
    if (Due(c->close_deadline, now)) {
      Remove(*c);
      continue;
    }
    if (Due(c->rtx_deadline, now)) OnRetransmitTimer(*c, now);
    if (c->state == TcpState::kClosed) continue;
    if (Due(c->persist_deadline, now)) OnPersistTimer(*c, now);
    if (Due(c->ack_deadline, now)) c->ack_now = true;
    Output(*c);
  }
}

void Core::OnRetransmitTimer(Connection& c, base::Time now) {
  c.rtx_deadline.reset();
  Count(Counter::kTimeouts);
  const bool opening = c.state == TcpState::kSynSent || c.state == TcpState::kSynReceived;
  if (opening) {
    if (++c.retries > options.timing.syn_retries) {
      Abort(c, c.state == TcpState::kSynSent ? std::optional(base::Errno(ETIMEDOUT)) : std::nullopt,
            false);
      return;
    }
    c.rto = std::min(c.rto * 2, options.timing.max_rto);
    c.rtt_seq.reset();
    Count(Counter::kRetransmits);
    ArmRetransmit(c, now);
    (void)SendSegment(c, c.iss, 0, kSyn | (c.state == TcpState::kSynReceived ? kAck : 0));
    return;
  }
  if (c.snd_una == c.snd_max) return;
  if (!c.first_retransmit) {
    c.first_retransmit = now;
  } else if (now - *c.first_retransmit >= options.timing.user_timeout) {
    Abort(c, base::Errno(ETIMEDOUT), true);
    return;
  }
  ++c.retries;
  const uint32_t m = c.send_mss;
  c.ssthresh = std::max<uint32_t>((c.snd_max - c.snd_una) / 2, 2 * m);
  c.cwnd = m;
  c.bytes_acked = 0;
  c.in_recovery = false;
  c.dupacks = 0;
  c.recover = c.snd_max;
  c.rto = std::min(c.rto * 2, options.timing.max_rto);
  c.rtt_seq.reset();
  // Go back to the oldest unacknowledged byte; Output resends from there as the window allows.
  c.snd_nxt = c.snd_una;
  Count(Counter::kRetransmits);
}

void Core::OnPersistTimer(Connection& c, base::Time now) {
  // A probe one byte below the window's left edge: any receiver answers it with an ACK that
  // carries its current window.
  (void)SendSegment(c, c.snd_una - 1, 0, kAck);
  Count(Counter::kWindowProbes);
  if (c.retries < 16) ++c.retries;
  c.persist_deadline = now + BackedOff(c);
}

std::optional<base::Time> Core::NextDeadline() const {
  std::optional<base::Time> next;
  auto take = [&](const std::optional<base::Time>& d) {
    if (d && (!next || *d < *next)) next = d;
  };
  for (const auto& [tuple, c] : table) {
    take(c->rtx_deadline);
    take(c->persist_deadline);
    take(c->ack_deadline);
    take(c->close_deadline);
  }
  return next;
}

}  // namespace zerla::tcpip
