/*
 * Runs the stack as one task loop: each pass of Run handles a batch of inbound packets, then the
 * timers, then the output of connections marked dirty, all under mu. Packets enter through
 * inbound, are parsed and passed to the TCP or UDP handler, and leave through Emit into outbound.
 * Callers outside the task change a connection under mu, use MarkDirty to get it sent, and block
 * in Wait without the lock. Connections, listeners and name lookups live in shared tables, which
 * Shutdown empties once the loop has ended.
 */
#include "internal/tcpip/core.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/select.h"
#include "internal/tcpip/dns.h"

namespace zerla::tcpip {
namespace {

constexpr uint16_t kFirstEphemeralPort = 49152;
// Inbound packets handled per pass before the timers and output get their turn.
constexpr int kInputBatch = 64;

}  // namespace

Core::Core(Options opts, std::vector<Ipv4> local, std::vector<Ipv4> dns)
    : options(std::move(opts)),
      clock(options.clock != nullptr ? *options.clock : base::RealClock()),
      random(options.random != nullptr ? *options.random : base::SecureRandomSource()),
      local_addresses(std::move(local)),
      dns_servers(std::move(dns)),
      mss(static_cast<uint16_t>(options.mtu - kIpv4HeaderSize - kTcpHeaderSize)),
      outbound(options.limits.outbound_packets),
      inbound(options.limits.inbound_packets),
      timer_(clock) {
  random.Fill(isn_secret_);
}

// The counters are read one by one without the lock, so they need not belong to the same instant.
// Only the connection count and the buffered bytes are taken together under mu.
Stats Core::Snapshot() const {
  auto get = [&](Counter c) {
    return counters_[static_cast<size_t>(c)].load(std::memory_order_relaxed);
  };
  Stats s;
  s.packets_in = get(Counter::kPacketsIn);
  s.packets_out = get(Counter::kPacketsOut);
  s.handled = get(Counter::kHandled);
  s.malformed = get(Counter::kMalformed);
  s.fragments = get(Counter::kFragments);
  s.not_local = get(Counter::kNotLocal);
  s.inbound_full = get(Counter::kInboundFull);
  s.outbound_full = get(Counter::kOutboundFull);
  s.oversized = get(Counter::kOversized);
  s.resets_sent = get(Counter::kResetsSent);
  s.out_of_window = get(Counter::kOutOfWindow);
  s.challenge_acks = get(Counter::kChallengeAcks);
  s.half_open_dropped = get(Counter::kHalfOpenDropped);
  s.accept_queue_full = get(Counter::kAcceptQueueFull);
  s.connection_limit = get(Counter::kConnectionLimit);
  s.out_of_order_dropped = get(Counter::kOutOfOrderDropped);
  s.retransmits = get(Counter::kRetransmits);
  s.fast_retransmits = get(Counter::kFastRetransmits);
  s.timeouts = get(Counter::kTimeouts);
  s.udp_dropped = get(Counter::kUdpDropped);
  s.window_probes = get(Counter::kWindowProbes);
  std::lock_guard lock(mu);
  s.connections = table.size();
  for (const auto& [tuple, c] : table) {
    s.buffered += c->send_buf.Size() + c->recv_buf.Size() + c->out_of_order_bytes;
  }
  return s;
}

void Core::Run(const base::Context& ctx) {
  for (;;) {
    std::optional<base::Bytes> packet;
    bool fired = false;
    base::Select select(ctx);
    select.OnReceive(inbound, [&](base::Bytes p) { packet = std::move(p); })
        .OnSignal(wake, [] {})
        .OnTimer(timer_, [&](base::Time) { fired = true; });
    if (!select.Wait()) return;
    if (fired) timer_.SetRead();
    uint64_t handled = 0;
    {
      std::lock_guard lock(mu);
      if (packet) {
        HandlePacket(*packet);
        ++handled;
      }
      // The packet that woke the task counts toward the batch, so a pass handles at most 64
      // packets and a steady flood cannot starve timers and output.
      for (; handled < kInputBatch; ++handled) {
        auto more = inbound.TryPop();
        if (!more) break;
        HandlePacket(*more);
      }
      RunTimers(clock.Now());
      FlushDirty();
      // Computed last, because input, timers and output may all have changed the deadlines.
      timer_.Reset(NextDeadline());
    }
    // Counted after the timer is re-armed, so that a test on a manual clock that waits for
    // its packet to be handled may move the clock at once.
    Count(Counter::kHandled, handled);
  }
}

// Marks everything closed and records the error before raising the signals, so that a woken waiter
// finds the reason once it gets the lock. An error or answer that is already there is kept.
void Core::Shutdown() {
  std::lock_guard lock(mu);
  closed = true;
  closed_event.Fire();
  outbound.Close();
  inbound.Close();
  timer_.Stop();
  for (auto& [tuple, c] : table) {
    c->state = TcpState::kClosed;
    if (!c->error) c->error = StackClosed();
    c->readable.Raise();
    c->writable.Raise();
  }
  table.clear();
  for (auto& [key, l] : listeners) {
    l->closed = true;
    l->half_open.clear();
    l->ready.clear();
    l->acceptable.Raise();
  }
  listeners.clear();
  for (auto& [port, q] : queries) {
    if (!q->answer) q->answer = std::unexpected(StackClosed());
    q->done.Raise();
  }
  queries.clear();
  dirty_.clear();
}

// Success only says that the signal was raised; the caller has to take the lock and check its
// condition again. Holding mu here would keep the task from making the progress being waited for.
base::Result<void> Core::Wait(base::Signal& signal, const base::Context& ctx,
                              std::optional<base::Time> deadline) {
  bool timed_out = false;
  bool stack_closed = false;
  base::Select select(ctx);
  select.OnSignal(signal, [] {}).OnEvent(closed_event, [&] { stack_closed = true; });
  if (deadline) select.OnDeadline(clock, *deadline, [&] { timed_out = true; });
  if (!select.Wait()) return std::unexpected(ctx.Cause());
  if (stack_closed) return std::unexpected(StackClosed());
  if (timed_out) return std::unexpected(util::IOTimeout());
  return {};
}

void Core::MarkDirty(const std::shared_ptr<Connection>& c) {
  // The flag keeps a connection in the queue at most once. The wake below is raised even for one
  // already queued, as Postpone may have queued it without waking the task.
  if (!c->dirty) {
    c->dirty = true;
    dirty_.push_back(c);
  }
  wake.Raise();
}

void Core::FlushDirty() {
  std::vector<std::shared_ptr<Connection>> pending;
  // Swapping the list out lets Output queue a connection again for the next pass without changing
  // the vector being walked. For the same reason the flag is cleared before Output is called.
  pending.swap(dirty_);
  for (auto& c : pending) {
    c->dirty = false;
    if (c->state != TcpState::kClosed) Output(*c);
  }
}

// Returns null when the table is full and no connection is in TIME-WAIT. The new connection still
// has state kClosed, so the caller has to start it.
std::shared_ptr<Connection> Core::AddConnection(const Tuple& t) {
  if (table.size() >= options.limits.connections) {
    // A connection in TIME-WAIT only guards against old duplicates: the first to give way.
    std::shared_ptr<Connection> oldest;
    for (auto& [tuple, c] : table) {
      if (c->state == TcpState::kTimeWait && (!oldest || c->serial < oldest->serial)) oldest = c;
    }
    if (!oldest) {
      Count(Counter::kConnectionLimit);
      return nullptr;
    }
    Remove(*oldest);
  }
  auto c =
      std::make_shared<Connection>(t, options.limits.send_buffer, options.limits.receive_buffer);
  c->serial = next_serial_++;
  c->rto = options.timing.initial_rto;
  // Finds the smallest shift that fits the whole receive buffer into the 16-bit window field, up
  // to TCP's maximum of 14. For 1 MiB, a shift of 4 gives 65536, one too many, so the scale is 5.
  uint8_t scale = 0;
  while (scale < 14 && (options.limits.receive_buffer >> scale) > 0xffff) ++scale;
  c->rcv_wscale = scale;
  table.emplace(t, c);
  return c;
}

// Takes the connection out of the table and its listener's queues and wakes both kinds of waiters.
// Callers that go on using `c` afterwards must hold their own shared_ptr.
void Core::Remove(Connection& c) {
  c.state = TcpState::kClosed;
  c.rtx_deadline.reset();
  c.persist_deadline.reset();
  c.ack_deadline.reset();
  c.close_deadline.reset();
  if (c.listener) {
    auto& half = c.listener->half_open;
    std::erase_if(half, [&](const auto& p) { return p.get() == &c; });
    auto& ready = c.listener->ready;
    std::erase_if(ready, [&](const auto& p) { return p.get() == &c; });
    // The listener's queues own connections and the connection owns its listener; dropping this
    // pointer breaks that cycle.
    c.listener.reset();
  }
  c.readable.Raise();
  c.writable.Raise();
  table.erase(c.tuple);  // may free `c`: last
}

void Core::Abort(Connection& c, std::optional<base::Error> err, bool reset) {
  // The reset has to go out before Remove sets the state to kClosed. In SYN-SENT none is sent, as
  // the peer has not yet answered.
  if (reset && c.state != TcpState::kSynSent && c.state != TcpState::kClosed) {
    (void)SendSegment(c, c.snd_nxt, 0, kRst | kAck);
    Count(Counter::kResetsSent);
  }
  // The first error wins, so a later abort does not hide why the connection failed.
  if (err && !c.error) c.error = std::move(err);
  Remove(c);
}

// Tries all 16384 ports from a random start and returns 0 when none is free. With start 16383 the
// first try is 65535 and the next wraps to 49152.
uint16_t Core::FreePort(Ipv4 local, Ipv4 remote, uint16_t remote_port) {
  constexpr uint32_t kRange = 65536 - kFirstEphemeralPort;
  uint32_t start = static_cast<uint32_t>(random.Uint64n(kRange));
  for (uint32_t i = 0; i < kRange; ++i) {
    auto port = static_cast<uint16_t>(kFirstEphemeralPort + (start + i) % kRange);
    // Ports of pending lookups are left out, whatever the remote address.
    if (queries.contains(port)) continue;
    if (!table.contains(Tuple{local, port, remote, remote_port})) return port;
  }
  return 0;
}

uint32_t Core::InitialSequence(const Tuple& t) {
  // A clock that ticks every 4 µs plus a keyed hash of the connection's addresses: unguessable
  // from outside, yet increasing for one address pair, as old duplicates need.
  uint8_t input[12 + 32];
  base::StoreUint32(std::span(input, 4), t.local_ip);
  base::StoreUint16(std::span(input + 4, 2), t.local_port);
  base::StoreUint32(std::span(input + 6, 4), t.remote_ip);
  base::StoreUint16(std::span(input + 10, 2), t.remote_port);
  // The addresses and ports fill bytes 0 to 11, and the 32-byte secret follows them.
  std::copy(isn_secret_.begin(), isn_secret_.end(), input + 12);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input, sizeof(input), digest, &len, EVP_sha256(), nullptr);
  auto ticks = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(clock.Now().time_since_epoch())
          .count() /
      4);
  // The sum wraps modulo 2^32, as sequence numbers do; at 4 µs a tick the clock part comes round
  // after about 4.8 hours.
  return ticks + base::LoadUint32(std::span(digest, 4));
}

bool Core::IsLocal(Ipv4 ip) const {
  return std::ranges::find(local_addresses, ip) != local_addresses.end();
}

std::shared_ptr<ListenerState> Core::FindListener(Ipv4 ip, uint16_t port) const {
  // A listener on the exact address takes precedence over one on address 0, which accepts for
  // every local address.
  if (auto it = listeners.find({ip, port}); it != listeners.end()) return it->second;
  if (auto it = listeners.find({0, port}); it != listeners.end()) return it->second;
  return nullptr;
}

void Core::CloseListener(ListenerState& l) {
  if (l.closed) return;
  l.closed = true;
  // Copies: Abort edits the listener's queues.
  auto half = l.half_open;
  for (auto& c : half) Abort(*c, std::nullopt, true);
  auto ready = l.ready;
  for (auto& c : ready) Abort(*c, std::nullopt, true);
  // The entry is erased only if it still points to this listener, so that a different one under
  // the same key stays registered.
  if (auto it = listeners.find({l.ip, l.port}); it != listeners.end() && it->second.get() == &l) {
    listeners.erase(it);
  }
  l.acceptable.Raise();
}

void Core::HandlePacket(base::ByteSpan bytes) {
  auto parsed = ParsePacket(bytes);
  if (!parsed) {
    Count(parsed.error() == Malformed::kFragment ? Counter::kFragments : Counter::kMalformed);
    return;
  }
  if (!IsLocal(parsed->dst)) {
    Count(Counter::kNotLocal);
    return;
  }
  if (parsed->tcp) HandleTcp(*parsed, *parsed->tcp);
  if (parsed->udp) HandleUdp(*parsed, *parsed->udp);
}

void Core::HandleUdp(const Packet& p, const UdpDatagram& udp) {
  auto it = queries.find(udp.dst_port);
  // An answer must come from the queried server's port 53 to the port that asked, and only the
  // first one counts. ParseAnswer then checks the id; a datagram that fails leaves the lookup
  // waiting.
  if (it == queries.end() || it->second->server != p.src || udp.src_port != 53 ||
      it->second->answer) {
    Count(Counter::kUdpDropped);
    return;
  }
  auto answer = ParseAnswer(udp.payload, it->second->id);
  if (!answer) {
    Count(Counter::kUdpDropped);
    return;
  }
  it->second->answer = std::move(*answer);
  it->second->done.Raise();
}

// Needs at least one local address, since the first serves as the source. A full outbound queue is
// reported to the caller and nothing is kept for a retry.
base::Result<void> Core::SendQuery(PendingQuery& q, uint16_t local_port, base::ByteSpan query) {
  if (!Emit(BuildUdp(local_addresses.front(), local_port, q.server, 53, query, ip_id_++))) {
    return std::unexpected(base::Error("outbound queue full"));
  }
  return {};
}

// True when a slot is left beyond the reserve: with capacity 256 and reserve 4, a size of 251
// passes and 252 does not.
bool Core::HasRoom(size_t reserve) const { return outbound.Size() + reserve < outbound.Capacity(); }

bool Core::Emit(base::Bytes packet) {
  if (!outbound.TryPush(std::move(packet))) {
    Count(Counter::kOutboundFull);
    return false;
  }
  return true;
}

}  // namespace zerla::tcpip
