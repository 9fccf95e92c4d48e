/*
 * Carries the public calls to the state they share in one Core, guarded by its mutex. A call that
 * waits on a connection, a listener or a lookup checks that state under the lock, releases it,
 * waits on an event and checks again, so the state decides and not the wakeup. Packets take
 * another path: Stack::Write fills the inbound queue and Stack::Read empties the outbound one,
 * without taking the mutex here. Connections, listeners and dialers hold the core by shared
 * pointer, so it is still there to report "stack closed" after the Stack has gone.
 */
#include "internal/tcpip/stack.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/sync.h"
#include "base/task.h"
#include "internal/tcpip/core.h"
#include "internal/tcpip/dns.h"

namespace zerla::tcpip {
namespace {

constexpr uint16_t kDnsPort = 53;

// The first bad text fails the whole list. An empty list gives an empty vector, which Create
// refuses for local addresses but accepts for DNS servers.
base::Result<std::vector<Ipv4>> ParseAddresses(const std::vector<std::string>& texts,
                                               std::string_view what) {
  std::vector<Ipv4> out;
  for (const auto& t : texts) {
    auto ip = ParseIpv4(t);
    if (!ip) return std::unexpected(base::Error(fmt::format("invalid {} \"{}\"", what, t)));
    out.push_back(*ip);
  }
  return out;
}

base::Result<void> CheckLimits(const Options& o) {
  const Limits& l = o.limits;
  if (o.mtu < 576 || o.mtu > 65535) {
    return std::unexpected(base::Error(fmt::format("MTU {} outside 576..65535", o.mtu)));
  }
  // The MTU range has to be checked first: a negative mtu cast to size_t would become a huge
  // number in these comparisons.
  if (l.connections == 0 || l.half_open == 0 || l.accept_queue == 0 ||
      l.receive_buffer < size_t(o.mtu) || l.send_buffer < size_t(o.mtu) ||
      l.outbound_packets < 16 || l.inbound_packets == 0) {
    return std::unexpected(
        base::Error("every limit must be positive, buffers at least the MTU "
                    "and the outbound queue at least 16 packets"));
  }
  // The receive bound is 65535 * 16384 = 1,073,725,440 bytes, the largest window that a 16-bit
  // field scaled by 14 bits can announce, 16,384 bytes short of 1 GiB. The send bound keeps the
  // buffer size within the 32-bit sequence arithmetic that places the FIN.
  if (l.receive_buffer > (size_t{0xffff} << 14) || l.send_buffer > (size_t{1} << 30)) {
    return std::unexpected(base::Error("buffers past 1 GiB"));
  }
  return {};
}

// Callers hold the core's mutex, since the recorded error belongs to the shared connection state.
// The result is a copy, usable once the lock is released.
base::Error ConnError(const Connection& c) {
  return c.error ? *c.error : base::Error("use of closed connection");
}

}  // namespace

// The object is allocated once and never destroyed, so the reference stays valid even for calls
// made while static objects are being torn down.
const base::Error& StackClosed() {
  static const base::Error* const err = new base::Error("stack closed");
  return *err;
}

namespace {

// Registers a connection, starts its SYN and waits until the handshake ends one way or the other.
// Errors carry the "dial address:port" prefix.
base::Result<std::unique_ptr<Conn>> DialThrough(const std::shared_ptr<Core>& core_,
                                                const base::Context& ctx,
                                                const std::string& address, uint16_t port,
                                                std::optional<base::Time> deadline) {
  const std::string where = fmt::format("dial {}:{}", address, port);
  auto ip = ParseIpv4(address);
  if (!ip) return std::unexpected(base::Error(fmt::format("{}: not an IPv4 address", where)));
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return std::unexpected(base::Wrap(StackClosed(), where));
    Ipv4 local = core_->local_addresses.front();
    // The port is chosen and its tuple registered under one lock, so no other dial can take the
    // same port in between.
    uint16_t local_port = core_->FreePort(local, *ip, port);
    if (local_port == 0) return std::unexpected(base::Error(where + ": no free local port"));
    c = core_->AddConnection(Tuple{local, local_port, *ip, port});
    if (!c) return std::unexpected(base::Error(where + ": too many connections"));
    core_->StartSyn(*c, TcpState::kSynSent);
    core_->wake.Raise();
  }
  for (;;) {
    {
      std::lock_guard lock(core_->mu);
      if (core_->closed) return std::unexpected(base::Wrap(StackClosed(), where));
      if (c->Synchronized()) return std::make_unique<Conn>(core_, c);
      if (c->state == TcpState::kClosed) return std::unexpected(base::Wrap(ConnError(*c), where));
    }
    // The wait is on `writable`, the event Conn::Write also waits on. Success only sends the loop
    // back to read the state again.
    if (auto w = core_->Wait(c->writable, ctx, deadline); !w) {
      std::lock_guard lock(core_->mu);
      // After a timeout or cancellation no Conn exists that could close this connection, so it is
      // aborted here. That holds even if the handshake completed just before the lock was taken:
      // the caller still gets the wait's error.
      if (c->state != TcpState::kClosed && !core_->closed) core_->Abort(*c, std::nullopt, true);
      return std::unexpected(base::Wrap(w.error(), where));
    }
  }
}

base::Result<Ipv4> ResolveThrough(const std::shared_ptr<Core>& core_, const base::Context& ctx,
                                  const std::string& host, std::optional<base::Time> deadline) {
  // A literal needs neither the lock nor a DNS server, so it resolves even on a closed stack.
  if (auto ip = ParseIpv4(host)) return *ip;
  const std::string what = fmt::format("lookup {}", host);
  auto q = std::make_shared<PendingQuery>();
  uint16_t local_port = 0;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return std::unexpected(base::Wrap(StackClosed(), what));
    if (core_->dns_servers.empty()) return std::unexpected(base::Error(what + ": no DNS server"));
    q->server = core_->dns_servers.front();
    q->id = static_cast<uint16_t>(core_->random.Uint32());
    // The query is built before a port is looked for, so a name that DNS cannot carry leaves
    // nothing in the table to undo.
    auto query = BuildQuery(q->id, host);
    if (!query) return std::unexpected(base::Wrap(query.error(), what));
    local_port = core_->FreePort(core_->local_addresses.front(), q->server, kDnsPort);
    if (local_port == 0) return std::unexpected(base::Error(what + ": no free local port"));
    core_->queries.emplace(local_port, q);
    if (auto sent = core_->SendQuery(*q, local_port, *query); !sent) {
      // The scope guard below does not exist yet, so a failed send removes its own entry.
      core_->queries.erase(local_port);
      return std::unexpected(base::Wrap(sent.error(), what));
    }
  }
  // However the wait ends, the query leaves the table (Shutdown may have emptied it already).
  base::ScopeExit forget([&] {
    // The guard takes the mutex itself. The returns in the loop below release theirs first, as
    // inner scopes end before outer ones, so it is not locked twice.
    std::lock_guard lock(core_->mu);
    // Comparing the pointer as well as the port keeps this from erasing a later query that was
    // given the same port after this one had left the table.
    if (auto it = core_->queries.find(local_port); it != core_->queries.end() && it->second == q) {
      core_->queries.erase(it);
    }
  });
  for (;;) {
    {
      std::lock_guard lock(core_->mu);
      if (q->answer) {
        // There are two layers: the optional says that an answer has arrived, the result inside it
        // holds the address or the server's error.
        if (!*q->answer) return std::unexpected(base::Wrap(q->answer->error(), what));
        return **q->answer;
      }
    }
    if (auto w = core_->Wait(q->done, ctx, deadline); !w) {
      return std::unexpected(base::Wrap(w.error(), what));
    }
  }
}

}  // namespace

// ---- Conn

Conn::Conn(std::shared_ptr<Core> core, std::shared_ptr<Connection> tcb)
    : core_(std::move(core)), tcb_(std::move(tcb)) {}

Conn::~Conn() { Close(); }

// Buffered bytes come before every other check, so data that arrived ahead of a FIN, an error or
// the stack's closing is still delivered. With 10 bytes buffered and room for 4, the call returns
// 4 and the next one continues without waiting. For a non-empty `buf`, 0 means end of stream.
base::Result<size_t> Conn::Read(std::span<uint8_t> buf, std::optional<base::Time> deadline) {
  for (;;) {
    {
      std::lock_guard lock(core_->mu);
      Connection& c = *tcb_;
      if (!c.recv_buf.Empty()) {
        size_t n = std::min(buf.size(), c.recv_buf.Size());
        c.recv_buf.Copy(0, buf.first(n));
        c.recv_buf.Consume(n);
        core_->AfterRead(c);
        return n;
      }
      if (buf.empty()) return 0;
      // Tested before the closed states, so a stream the peer ended in order keeps returning 0
      // instead of turning into an error.
      if (c.fin_received) return 0;
      if (core_->closed) return std::unexpected(StackClosed());
      if (c.state == TcpState::kClosed || closed_) return std::unexpected(ConnError(c));
    }
    if (auto w = core_->Wait(tcb_->readable, base::Background(), deadline); !w) {
      return std::unexpected(w.error());
    }
  }
}

// May accept only part of `data`, so callers loop on the returned count. It waits only when the
// send buffer takes nothing at all.
base::Result<size_t> Conn::Write(std::span<const uint8_t> data,
                                 std::optional<base::Time> deadline) {
  if (data.empty()) return 0;
  for (;;) {
    {
      std::lock_guard lock(core_->mu);
      Connection& c = *tcb_;
      if (core_->closed) return std::unexpected(StackClosed());
      if (c.state == TcpState::kClosed) return std::unexpected(ConnError(c));
      // The FIN's sequence number is fixed when it is queued; bytes appended later would fall
      // behind the end of the stream.
      if (c.fin_queued || closed_) return std::unexpected(base::Error("write after close"));
      size_t n = c.send_buf.Append(data);
      if (n > 0) {
        core_->MarkDirty(tcb_);
        return n;
      }
    }
    if (auto w = core_->Wait(tcb_->writable, base::Background(), deadline); !w) {
      return std::unexpected(w.error());
    }
  }
}

base::Result<void> Conn::CloseWrite() {
  std::lock_guard lock(core_->mu);
  Connection& c = *tcb_;
  if (core_->closed) return std::unexpected(StackClosed());
  // Tested before the state, which the first call has already moved on, so a repeated call
  // succeeds.
  if (c.fin_queued) return {};
  if (c.state == TcpState::kEstablished) {
    c.state = TcpState::kFinWait1;
  } else if (c.state == TcpState::kCloseWait) {
    c.state = TcpState::kLastAck;
  } else {
    return std::unexpected(ConnError(c));
  }
  c.fin_queued = true;
  // The send buffer starts at the oldest unacknowledged byte, so the FIN takes the number just
  // after its last byte: snd_una 1000 with 500 bytes held gives 1500. The unsigned sum wraps at
  // 2^32, as TCP sequence numbers do.
  c.fin_seq = c.snd_una + static_cast<uint32_t>(c.send_buf.Size());
  core_->MarkDirty(tcb_);
  return {};
}

void Conn::Close() {
  if (closed_) return;
  closed_ = true;
  std::lock_guard lock(core_->mu);
  Connection& c = *tcb_;
  if (core_->closed || c.state == TcpState::kClosed) return;
  c.user_closed = true;
  // Unread bytes are dropped, while the send buffer is kept: what was written before still goes
  // out ahead of the FIN.
  c.recv_buf.Consume(c.recv_buf.Size());
  switch (c.state) {
    case TcpState::kEstablished:
    case TcpState::kCloseWait:
      c.fin_queued = true;
      c.fin_seq = c.snd_una + static_cast<uint32_t>(c.send_buf.Size());
      c.state = c.state == TcpState::kEstablished ? TcpState::kFinWait1 : TcpState::kLastAck;
      break;
    case TcpState::kFinWait2:
      // Our FIN is already acknowledged and only the peer's is awaited. The deadline is set here
      // and not in CloseWrite, because until now the application could still be reading.
      c.close_deadline = core_->clock.Now() + core_->options.timing.fin_wait2;
      break;
    default:
      break;
  }
  core_->MarkDirty(tcb_);
}

// ---- Listener

Listener::Listener(std::shared_ptr<Core> core, std::shared_ptr<ListenerState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

Listener::~Listener() { Close(); }

base::Result<std::unique_ptr<Conn>> Listener::Accept(const base::Context& ctx) {
  for (;;) {
    {
      std::lock_guard lock(core_->mu);
      if (core_->closed) return std::unexpected(StackClosed());
      if (!state_->ready.empty()) {
        auto c = std::move(state_->ready.front());
        state_->ready.pop_front();
        // An accepted connection is cut loose from its listener, as its life now depends on the
        // Conn and no longer on the accept queue.
        c->listener.reset();
        return std::make_unique<Conn>(core_, std::move(c));
      }
      if (state_->closed) return std::unexpected(base::Error("listener closed"));
    }
    if (auto w = core_->Wait(state_->acceptable, ctx, std::nullopt); !w) {
      return std::unexpected(w.error());
    }
  }
}

void Listener::Close() {
  std::lock_guard lock(core_->mu);
  if (core_->closed) return;
  core_->CloseListener(*state_);
  core_->wake.Raise();
}

// ---- Stack

Stack::Stack(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Stack::~Stack() { Close(); }

// All checks run before anything is built, and before `options` is moved into the core. The task
// captures the core and not the stack, so the core lives as long as the task's function does.
base::Result<std::unique_ptr<Stack>> Stack::Create(Options options) {
  auto local = ParseAddresses(options.local_addresses, "local address");
  if (!local) return std::unexpected(local.error());
  if (local->empty()) return std::unexpected(base::Error("no local address"));
  auto dns = ParseAddresses(options.dns_servers, "DNS server");
  if (!dns) return std::unexpected(dns.error());
  if (auto ok = CheckLimits(options); !ok) return std::unexpected(ok.error());
  auto core = std::make_shared<Core>(std::move(options), std::move(*local), std::move(*dns));
  std::unique_ptr<Stack> stack(new Stack(core));
  auto task = base::Task::Start([core](const base::Context& ctx) { core->Run(ctx); },
                                base::TaskOptions{.name = "tcpip"});
  // Returning here destroys the half-built stack, whose Close finds no task and just shuts the
  // core down.
  if (!task) return std::unexpected(base::Wrap(task.error(), "start the stack's task"));
  stack->task_ = std::move(*task);
  return stack;
}

// The task is cancelled and released before the core's state is torn down. The destructor calls
// this again after an explicit Close, so Shutdown has to tolerate repetition.
void Stack::Close() {
  if (task_) {
    task_->Cancel();
    task_.reset();
  }
  core_->Shutdown();
}

base::Result<size_t> Stack::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  auto packet = core_->outbound.Pop(ctx);
  if (!packet) {
    if (core_->closed_event.IsFired()) return std::unexpected(StackClosed());
    return std::unexpected(packet.error());
  }
  core_->Count(Counter::kPacketsOut);
  // The flag is read and cleared in one step, after Pop has made room, so one blocked spell raises
  // one wakeup and the queue has space by then.
  if (core_->output_blocked.exchange(false, std::memory_order_relaxed)) core_->wake.Raise();
  // The packet has already left the queue, so what does not fit is lost: 1280 bytes read into 1000
  // leave 280 gone. Pass a buffer of at least the MTU.
  size_t n = std::min(buf.size(), packet->size());
  std::copy_n(packet->begin(), n, buf.begin());
  return n;
}

// Oversized packets and a full queue still return success, as a lossy link would; only the
// counters show the drop. The packet is copied, so the caller may reuse its buffer.
base::Result<void> Stack::Write(base::ByteSpan packet) {
  if (core_->closed_event.IsFired()) return std::unexpected(StackClosed());
  core_->Count(Counter::kPacketsIn);
  if (packet.size() > size_t(core_->options.mtu)) {
    core_->Count(Counter::kOversized);
    return {};
  }
  if (!core_->inbound.TryPush(base::Bytes(packet.begin(), packet.end()))) {
    core_->Count(Counter::kInboundFull);
  }
  return {};
}

base::Result<std::unique_ptr<Listener>> Stack::Listen(const std::string& address, uint16_t port) {
  Ipv4 ip = 0;
  if (!address.empty()) {
    auto parsed = ParseIpv4(address);
    if (!parsed) {
      return std::unexpected(
          base::Error(fmt::format("listen: \"{}\" is no IPv4 address", address)));
    }
    ip = *parsed;
  }
  std::lock_guard lock(core_->mu);
  if (core_->closed) return std::unexpected(StackClosed());
  if (port == 0) return std::unexpected(base::Error("listen: port 0"));
  if (ip != 0 && std::ranges::find(core_->local_addresses, ip) == core_->local_addresses.end()) {
    return std::unexpected(base::Error(fmt::format("listen: {} is no local address", address)));
  }
  // Keys match exactly, and address 0 stands for all local addresses, so a listener on all of them
  // and one on a single address can share a port.
  if (core_->listeners.contains({ip, port})) {
    return std::unexpected(
        base::Error(fmt::format("listen {}:{}: address already in use", address, port)));
  }
  auto state = std::make_shared<ListenerState>(ip, port);
  core_->listeners.emplace(std::pair(ip, port), state);
  return std::make_unique<Listener>(core_, std::move(state));
}

base::Result<std::unique_ptr<Conn>> Stack::Dial(const base::Context& ctx,
                                                const std::string& address, uint16_t port,
                                                std::optional<base::Time> deadline) {
  return DialThrough(core_, ctx, address, port, deadline);
}

base::Result<Ipv4> Stack::Resolve(const base::Context& ctx, const std::string& host,
                                  std::optional<base::Time> deadline) {
  return ResolveThrough(core_, ctx, host, deadline);
}

util::Dialer Stack::Dialer() {
  // The core, not the stack: a dialer kept past the stack's end fails with "stack closed".
  return [core = core_](
             const std::string& host, uint16_t port,
             std::optional<base::Time> deadline) -> base::Result<std::unique_ptr<util::Conn>> {
    // Nothing can cancel these calls but the deadline, and both share it: time spent on the lookup
    // is taken from the dial.
    auto ip = ResolveThrough(core, base::Background(), host, deadline);
    if (!ip) return std::unexpected(ip.error());
    auto conn = DialThrough(core, base::Background(), FormatIpv4(*ip), port, deadline);
    if (!conn) return std::unexpected(conn.error());
    return std::unique_ptr<util::Conn>(std::move(*conn));
  };
}

Stats Stack::GetStats() const { return core_->Snapshot(); }

}  // namespace zerla::tcpip
