// Segment arrival, after RFC 9293's event processing, with RFC 5961's checks of RSTs, SYNs and
// ACKs, RFC 6298's round-trip estimate and RFC 5681/6582's congestion response.
#include <cerrno>

#include "internal/tcpip/core.h"

namespace zerla::tcpip {
namespace {

// Out-of-order pieces kept per connection: besides the byte bound of the window, this bounds
// the bookkeeping a peer sending one-byte pieces could make us keep.
constexpr size_t kMaxOutOfOrderPieces = 1024;

uint32_t SegmentLength(const TcpSegment& seg) {
  return static_cast<uint32_t>(seg.payload.size()) + ((seg.flags & kSyn) ? 1 : 0) +
         ((seg.flags & kFin) ? 1 : 0);
}

// Inserts [offset, offset + data.size()) where nothing is kept yet.
size_t InsertPieces(std::map<uint64_t, base::Bytes>& pieces, uint64_t offset, base::ByteSpan data) {
  size_t added = 0;
  uint64_t pos = offset;
  const uint64_t end = offset + data.size();
  auto it = pieces.upper_bound(pos);
  if (it != pieces.begin()) {
    auto prev = std::prev(it);
    pos = std::max(pos, prev->first + prev->second.size());
  }
  while (pos < end && pieces.size() < kMaxOutOfOrderPieces) {
    auto next = pieces.lower_bound(pos);
    uint64_t stop = next == pieces.end() ? end : std::min(end, next->first);
    if (stop > pos) {
      auto piece = data.subspan(pos - offset, stop - pos);
      pieces.emplace(pos, base::Bytes(piece.begin(), piece.end()));
      added += piece.size();
    }
    if (next == pieces.end()) break;
    pos = std::max(pos, next->first + next->second.size());
  }
  return added;
}

}  // namespace

void Core::HandleTcp(const Packet& p, const TcpSegment& seg) {
  Tuple t{p.dst, seg.dst_port, p.src, seg.src_port};
  if (auto it = table.find(t); it != table.end()) {
    std::shared_ptr<Connection> c = it->second;  // stays alive while it is removed
    if (c->state == TcpState::kSynSent) {
      HandleSynSent(*c, seg);
    } else {
      HandleSegment(*c, seg);
    }
    if (c->state != TcpState::kClosed) Output(*c);
    return;
  }
  if (seg.flags & kRst) return;
  if ((seg.flags & (kSyn | kAck)) == kSyn) {
    if (auto l = FindListener(p.dst, seg.dst_port); l && !l->closed) {
      HandleListen(l, p, seg);
      return;
    }
  }
  SendResetFor(p, seg);
}

void Core::HandleListen(const std::shared_ptr<ListenerState>& l, const Packet& p,
                        const TcpSegment& seg) {
  if (l->half_open.size() >= options.limits.half_open) {
    Count(Counter::kHalfOpenDropped);
    Abort(*l->half_open.front(), std::nullopt, false);
  }
  auto c = AddConnection(Tuple{p.dst, seg.dst_port, p.src, seg.src_port});
  if (!c) return;
  c->listener = l;
  c->irs = seg.seq;
  c->rcv_nxt = seg.seq + 1;
  ApplyPeerOptions(*c, seg);
  c->snd_wnd = seg.window;  // never scaled in a SYN
  c->snd_wl1 = seg.seq;
  l->half_open.push_back(c);
  StartSyn(*c, TcpState::kSynReceived);
}

void Core::ApplyPeerOptions(Connection& c, const TcpSegment& seg) {
  c.send_mss = std::min<uint16_t>(seg.mss.value_or(536), mss);
  if (c.send_mss == 0) c.send_mss = 1;
  // Timestamps let the peer time its retransmissions too: without them its timer stays
  // backed off through a whole loss recovery, as Karn's rule leaves it no sample.
  c.timestamps = seg.timestamps.has_value();
  if (c.timestamps) {
    c.ts_recent = seg.timestamps->value;
    c.send_mss = static_cast<uint16_t>(std::max<int>(1, c.send_mss - int(kTimestampsOptionSize)));
  }
  if (seg.window_scale) {
    c.window_scaling = true;
    c.snd_wscale = std::min<uint8_t>(*seg.window_scale, 14);
  } else {
    c.window_scaling = false;
    c.snd_wscale = 0;
    c.rcv_wscale = 0;
  }
}

void Core::StartSyn(Connection& c, TcpState state) {
  c.state = state;
  c.iss = InitialSequence(c.tuple);
  c.snd_una = c.iss;
  c.snd_nxt = c.iss + 1;
  c.snd_max = c.iss + 1;
  c.recover = c.iss;
  c.rtt_seq = c.iss;
  c.rtt_start = clock.Now();
  ArmRetransmit(c, c.rtt_start);
  (void)SendSegment(c, c.iss, 0, kSyn | (state == TcpState::kSynReceived ? kAck : 0));
}

void Core::Established(Connection& c) {
  c.state = TcpState::kEstablished;
  c.retries = 0;
  c.rtx_deadline.reset();
  c.max_snd_wnd = c.snd_wnd;
  // RFC 5681's initial window.
  uint32_t m = c.send_mss;
  c.cwnd = m > 2190 ? 2 * m : (m > 1095 ? 3 * m : 4 * m);
}

void Core::HandleSynSent(Connection& c, const TcpSegment& seg) {
  const bool ack = (seg.flags & kAck) != 0;
  if (ack && (SeqLe(seg.ack, c.iss) || SeqLt(c.snd_max, seg.ack))) {
    if (!(seg.flags & kRst)) SendReset(c.tuple, seg.ack, 0, kRst);
    return;
  }
  if (seg.flags & kRst) {
    if (ack) Abort(c, base::Errno(ECONNREFUSED), false);
    return;
  }
  if (!(seg.flags & kSyn)) return;
  c.irs = seg.seq;
  c.rcv_nxt = seg.seq + 1;
  ApplyPeerOptions(c, seg);
  // Our SYN's window was not scaled: that is the edge the peer holds us to.
  c.rcv_adv = c.rcv_nxt + static_cast<uint32_t>(std::min<size_t>(c.recv_buf.Free(), 0xffff));
  c.snd_wnd = seg.window;
  c.snd_wl1 = seg.seq;
  c.snd_wl2 = seg.ack;
  if (!ack) {
    // Both ends opened at once.
    c.state = TcpState::kSynReceived;
    (void)SendSegment(c, c.iss, 0, kSyn | kAck);
    return;
  }
  if (c.rtt_seq) SampleRtt(c, clock.Now() - c.rtt_start);
  c.rtt_seq.reset();
  c.snd_una = seg.ack;
  Established(c);
  c.ack_now = true;
  c.writable.Raise();
}

void Core::HandleSegment(Connection& c, const TcpSegment& seg) {
  const uint32_t len = SegmentLength(seg);
  const uint32_t wnd = SeqLt(c.rcv_nxt, c.rcv_adv) ? c.rcv_adv - c.rcv_nxt : 0;
  if (c.state == TcpState::kSynReceived && (seg.flags & (kSyn | kAck)) == kSyn &&
      seg.seq == c.irs) {
    (void)SendSegment(c, c.iss, 0, kSyn | kAck);  // our SYN-ACK was lost
    return;
  }
  auto in_window = [&](uint32_t s) { return SeqLe(c.rcv_nxt, s) && SeqLt(s, c.rcv_nxt + wnd); };
  bool acceptable;
  if (len == 0) {
    // Up to the right edge itself: a peer whose sent bytes fill our window numbers its ACKs
    // there, and dropping them would stall the other direction until the window opens.
    acceptable = SeqLe(c.rcv_nxt, seg.seq) && SeqLe(seg.seq, c.rcv_nxt + wnd);
  } else {
    acceptable = wnd != 0 && (in_window(seg.seq) || in_window(seg.seq + len - 1));
  }
  if (!acceptable) {
    Count(Counter::kOutOfWindow);
    if (seg.flags & kRst) return;
    // A closed window still takes ACKs: the segment's text is what does not fit.
    if (wnd == 0 && seg.seq == c.rcv_nxt && (seg.flags & kAck)) (void)HandleAck(c, seg);
    if (c.state == TcpState::kTimeWait && (seg.flags & kFin)) {
      c.close_deadline = clock.Now() + options.timing.time_wait;  // its FIN again: our ACK was lost
    }
    if (c.state != TcpState::kClosed) c.ack_now = true;
    return;
  }
  if (c.timestamps && seg.timestamps && SeqLe(seg.seq, c.last_ack_sent) &&
      static_cast<int32_t>(seg.timestamps->value - c.ts_recent) >= 0) {
    c.ts_recent = seg.timestamps->value;
  }
  if (seg.flags & kRst) {
    if (seg.seq != c.rcv_nxt) {
      SendChallengeAck(c);
      return;
    }
    bool quiet = (c.state == TcpState::kSynReceived && c.listener) ||
                 c.state == TcpState::kClosing || c.state == TcpState::kLastAck ||
                 c.state == TcpState::kTimeWait;
    Abort(c, quiet ? std::nullopt : std::optional(base::Errno(ECONNRESET)), false);
    return;
  }
  if (seg.flags & kSyn) {
    SendChallengeAck(c);
    return;
  }
  if (!(seg.flags & kAck)) return;
  if (!HandleAck(c, seg) || c.state == TcpState::kClosed) return;
  const uint32_t fin_at = seg.seq + static_cast<uint32_t>(seg.payload.size());
  if (!seg.payload.empty()) HandleText(c, seg);
  if ((seg.flags & kFin) && !c.fin_received && c.rcv_nxt == fin_at) HandleFin(c);
}

bool Core::HandleAck(Connection& c, const TcpSegment& seg) {
  const base::Time now = clock.Now();
  if (c.state == TcpState::kSynReceived) {
    if (!SeqLt(c.snd_una, seg.ack) || !SeqLe(seg.ack, c.snd_max)) {
      SendReset(c.tuple, seg.ack, 0, kRst);
      return false;
    }
    if (c.rtt_seq && c.retries == 0) SampleRtt(c, now - c.rtt_start);
    c.rtt_seq.reset();
    c.snd_una = seg.ack;
    c.snd_wnd = uint32_t{seg.window} << c.snd_wscale;
    c.snd_wl1 = seg.seq;
    c.snd_wl2 = seg.ack;
    Established(c);
    if (auto l = c.listener) {
      std::erase_if(l->half_open, [&](const auto& p) { return p.get() == &c; });
      if (l->ready.size() >= options.limits.accept_queue) {
        Count(Counter::kAcceptQueueFull);
        Abort(c, std::nullopt, true);
        return false;
      }
      l->ready.push_back(table.at(c.tuple));
      l->acceptable.Raise();
    } else {
      c.writable.Raise();
    }
  }
  if (SeqLt(c.snd_max, seg.ack)) {
    c.ack_now = true;  // acknowledges what we never sent
    return false;
  }
  if (SeqLt(seg.ack, c.snd_una - c.max_snd_wnd)) {
    SendChallengeAck(c);
    return false;
  }
  const uint32_t window = uint32_t{seg.window} << c.snd_wscale;
  const bool duplicate = seg.ack == c.snd_una && seg.payload.empty() &&
                         !(seg.flags & (kSyn | kFin)) && window == c.snd_wnd &&
                         c.snd_max != c.snd_una;
  if (SeqLt(c.snd_wl1, seg.seq) || (c.snd_wl1 == seg.seq && SeqLe(c.snd_wl2, seg.ack))) {
    c.snd_wnd = window;
    c.max_snd_wnd = std::max(c.max_snd_wnd, window);
    c.snd_wl1 = seg.seq;
    c.snd_wl2 = seg.ack;
    if (window > 0) c.persist_deadline.reset();
  }
  if (SeqLt(c.snd_una, seg.ack)) {
    Acknowledged(c, seg.ack);
  } else if (duplicate) {
    ++c.dupacks;
    if (c.in_recovery) {
      c.cwnd += c.send_mss;  // each duplicate says a segment has left the network
    } else if (c.dupacks == 3 && SeqLt(c.recover, c.snd_una + 1)) {
      c.ssthresh = std::max<uint32_t>((c.snd_max - c.snd_una) / 2, 2u * c.send_mss);
      c.recover = c.snd_max;
      c.in_recovery = true;
      size_t resend = std::min<size_t>(c.send_mss, c.send_buf.Size());
      if (c.rtt_seq) c.rtt_seq.reset();
      ArmRetransmit(c, now);
      (void)SendSegment(c, c.snd_una, resend, kAck);
      Count(Counter::kFastRetransmits);
      Count(Counter::kRetransmits);
      c.cwnd = c.ssthresh + 3u * c.send_mss;
    }
  }
  const bool fin_acked = c.fin_queued && SeqLt(c.fin_seq, c.snd_una);
  if (!fin_acked) return true;
  switch (c.state) {
    case TcpState::kFinWait1:
      c.state = TcpState::kFinWait2;
      if (c.user_closed) c.close_deadline = now + options.timing.fin_wait2;
      return true;
    case TcpState::kClosing:
      EnterTimeWait(c);
      return false;
    case TcpState::kLastAck:
      Remove(c);
      return false;
    default:
      return true;
  }
}

void Core::Acknowledged(Connection& c, uint32_t ack) {
  const base::Time now = clock.Now();
  const uint32_t acked = ack - c.snd_una;
  const size_t data_acked = std::min<size_t>(acked, c.send_buf.Size());
  c.send_buf.Consume(data_acked);
  c.snd_una = ack;
  if (SeqLt(c.snd_nxt, c.snd_una)) c.snd_nxt = c.snd_una;
  // Karn: only a segment sent once gives a sample; a retransmission clears rtt_seq.
  if (c.rtt_seq && SeqLt(*c.rtt_seq, ack)) {
    SampleRtt(c, now - c.rtt_start);
    c.rtt_seq.reset();
  }
  c.retries = 0;
  c.first_retransmit.reset();
  const uint32_t m = c.send_mss;
  if (c.in_recovery) {
    if (SeqLe(c.recover, ack)) {
      c.cwnd = std::min(c.ssthresh, std::max<uint32_t>(c.snd_max - c.snd_una, m) + m);
      c.in_recovery = false;
    } else {
      // A partial ACK: the next hole is lost too.
      size_t resend = std::min<size_t>(m, c.send_buf.Size());
      (void)SendSegment(c, c.snd_una, resend, kAck);
      Count(Counter::kRetransmits);
      c.cwnd = c.cwnd > acked ? c.cwnd - acked + m : m;
    }
  } else if (c.cwnd < c.ssthresh) {
    c.cwnd += std::min(acked, m);
  } else {
    c.bytes_acked += acked;
    if (c.bytes_acked >= c.cwnd) {
      c.bytes_acked -= c.cwnd;
      c.cwnd += m;
    }
  }
  // More than the buffer can hold in flight is never useful, and keeps the sum from wrapping.
  c.cwnd = static_cast<uint32_t>(
      std::min<size_t>(c.cwnd, 2 * options.limits.send_buffer + 4 * size_t{m}));
  c.dupacks = 0;
  if (c.snd_una == c.snd_max) {
    c.rtx_deadline.reset();
  } else {
    ArmRetransmit(c, now);
  }
  if (data_acked > 0) c.writable.Raise();
}

void Core::SampleRtt(Connection& c, base::Duration r) {
  if (!c.have_rtt) {
    c.srtt = r;
    c.rttvar = r / 2;
    c.have_rtt = true;
  } else {
    base::Duration diff = c.srtt > r ? c.srtt - r : r - c.srtt;
    c.rttvar = (3 * c.rttvar + diff) / 4;
    c.srtt = (7 * c.srtt + r) / 8;
  }
  base::Duration rto = c.srtt + std::max<base::Duration>(base::milliseconds(1), 4 * c.rttvar);
  c.rto = std::clamp(rto, options.timing.min_rto, options.timing.max_rto);
}

void Core::HandleText(Connection& c, const TcpSegment& seg) {
  if (c.state != TcpState::kEstablished && c.state != TcpState::kFinWait1 &&
      c.state != TcpState::kFinWait2) {
    return;  // the peer has finished: nothing more can come
  }
  uint32_t seq = seg.seq;
  base::ByteSpan data = seg.payload;
  if (SeqLt(seq, c.rcv_nxt)) {
    uint32_t old = c.rcv_nxt - seq;
    if (old >= data.size()) {
      c.ack_now = true;
      return;
    }
    data = data.subspan(old);
    seq = c.rcv_nxt;
  }
  const uint32_t wnd = SeqLt(c.rcv_nxt, c.rcv_adv) ? c.rcv_adv - c.rcv_nxt : 0;
  const uint32_t ahead = seq - c.rcv_nxt;
  if (ahead >= wnd) {
    c.ack_now = true;
    return;
  }
  if (ahead + data.size() > wnd) data = data.first(wnd - ahead);
  if (ahead > 0) {
    // Out of order: kept only inside the window, and an immediate duplicate ACK tells the
    // sender which segment is missing; on a data segment of ours it would not count as one.
    if (c.out_of_order.size() >= kMaxOutOfOrderPieces) {
      Count(Counter::kOutOfOrderDropped);
    } else {
      c.out_of_order_bytes += InsertPieces(c.out_of_order, c.rcv_offset + ahead, data);
    }
    c.duplicate_ack_now = true;
    return;
  }
  auto deliver = [&](base::ByteSpan bytes) {
    size_t n = c.user_closed ? bytes.size() : c.recv_buf.Append(bytes);
    c.rcv_nxt += static_cast<uint32_t>(n);
    c.rcv_offset += n;
    return n == bytes.size();
  };
  bool whole = deliver(data);
  const bool had_gap = !c.out_of_order.empty();
  while (whole && !c.out_of_order.empty()) {
    auto it = c.out_of_order.begin();
    if (it->first > c.rcv_offset) break;
    uint64_t end = it->first + it->second.size();
    if (end > c.rcv_offset) {
      whole = deliver(base::ByteSpan(it->second).subspan(c.rcv_offset - it->first));
    }
    c.out_of_order_bytes -= it->second.size();
    c.out_of_order.erase(it);
  }
  c.readable.Raise();
  if (had_gap || !whole || ++c.unacked_segments >= 2) {
    c.ack_now = true;
  } else if (!c.ack_deadline) {
    c.ack_deadline = clock.Now() + options.timing.delayed_ack;
  }
}

void Core::HandleFin(Connection& c) {
  c.rcv_nxt += 1;
  c.fin_received = true;
  c.ack_now = true;
  c.readable.Raise();
  switch (c.state) {
    case TcpState::kEstablished:
      c.state = TcpState::kCloseWait;
      break;
    case TcpState::kFinWait1:
      c.state = TcpState::kClosing;
      break;
    case TcpState::kFinWait2:
      EnterTimeWait(c);
      break;
    default:
      break;
  }
}

void Core::EnterTimeWait(Connection& c) {
  c.state = TcpState::kTimeWait;
  c.rtx_deadline.reset();
  c.persist_deadline.reset();
  c.close_deadline = clock.Now() + options.timing.time_wait;
  c.readable.Raise();
  c.writable.Raise();
}

}  // namespace zerla::tcpip
