/*
 * Joins two in-memory connection ends through one shared State. A write on a PipeEnd goes to
 * State::Send, which records the datagram, draws its fate from the direction's script under the
 * mutex, and then either calls the receiver at once or leaves the delivery to a clock timer.
 * Receivers are stored by direction of travel, so the server sits under client-to-server. Setting
 * a script or receiver affects datagrams written afterwards, and a new receiver also gets delayed
 * ones still under way. Close cancels the timers and releases the receivers.
 */
#include "quic/testing/memory_pipe.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "base/buffer_pool.h"
#include "base/random.h"
#include "base/sync.h"

namespace quic::testing {

namespace {

// True for about `share` of the calls: with 0.25, a draw below 250,000 out of a million hits. A
// share of zero or less returns before drawing, so a disabled effect uses up no random number and
// leaves the sequence of the others unchanged.
bool Draw(base::Random& random, double share) {
  if (share <= 0) return false;
  constexpr uint64_t kSteps = 1'000'000;
  return static_cast<double>(random.Uint64n(kSteps)) < share * static_cast<double>(kSteps);
}

}  // namespace

// Owned jointly by the pipe and both ends, so an end that outlives the pipe still has a valid
// State; its writes are then recorded but not delivered. The clock is held by reference and must
// outlive them all.
struct MemoryPacketPipe::State {
  struct Direction {
    PipeScript script;
    std::unique_ptr<base::SeededRandom> random = std::make_unique<base::SeededRandom>(1);
    std::shared_ptr<packetHandler> receiver;
    std::vector<PipeDatagram> written;
  };

  State(const base::Endpoint& client, const base::Endpoint& server, connCapabilities caps,
        base::Clock& c)
      : client_addr(client),
        client_source(client),
        server_addr(server),
        capabilities(caps),
        clock(c) {}

  // Uses the enum value as the index, so PipeDirection must keep the values 0 and 1.
  Direction& Dir(PipeDirection d) { return dirs[static_cast<int>(d)]; }

  // Runs the script over one datagram of `dir`; `probe_to` is the address of a WriteTo.
  void Send(PipeDirection dir, std::span<const uint8_t> b, std::optional<base::Endpoint> probe_to) {
    // Copied out under the lock so that handlePacket runs without it: a receiver may answer by
    // writing to the pipe from inside the call, which takes mu again.
    std::shared_ptr<packetHandler> receiver;
    PipeDatagram d{.data = base::Bytes(b.begin(), b.end()), .probe = probe_to.has_value()};
    int copies = 1;
    base::Duration delay{};
    {
      std::lock_guard lock(mu);
      Direction& direction = Dir(dir);
      const bool to_server = dir == PipeDirection::kClientToServer;
      d.from = to_server ? client_source : server_addr;
      d.to = probe_to ? *probe_to : (to_server ? server_addr : client_addr);
      // Recorded ahead of the closed and loss checks, so that dropped datagrams are kept too; a
      // duplicated one appears once.
      direction.written.push_back(d);
      if (closed || !direction.receiver) return;
      // Loss, duplicate and reorder draw from the same generator in this order, and a lost
      // datagram skips the later draws. Changing the order changes which datagrams a given seed
      // hits.
      if (Draw(*direction.random, direction.script.loss)) return;
      if (Draw(*direction.random, direction.script.duplicate)) copies = 2;
      delay = direction.script.delay;
      // With a delay of 10 ms and a reorder_delay of 2 ms, a held-back datagram arrives after 12
      // ms, so one written 1 ms later and not held back arrives first, at 11 ms.
      if (Draw(*direction.random, direction.script.reorder)) {
        delay += direction.script.reorder_delay;
      }
      receiver = direction.receiver;
    }
    for (int i = 0; i < copies; ++i) {
      if (delay == base::Duration::zero()) {
        Deliver(*receiver, d);
        continue;
      }
      // Held across Schedule and the emplace below, so a timer that fires at once cannot erase its
      // slot before the slot exists.
      std::lock_guard lock(mu);
      // The callback keeps a weak reference, so a waiting timer does not keep State alive, and it
      // looks the receiver up again when it fires.
      const base::Clock::TimerId id =
          clock.Schedule(clock.Now() + delay, [self = weak_self, dir, d, id_slot = next_slot++]() {
            const std::shared_ptr<State> state = self.lock();
            if (!state) return;
            std::shared_ptr<packetHandler> to;
            {
              std::lock_guard lock(state->mu);
              state->pending.erase(id_slot);
              // Catches a timer scheduled after Close had already taken the pending map, which
              // Close therefore could not cancel.
              if (state->closed) return;
              to = state->Dir(dir).receiver;
            }
            if (to) state->Deliver(*to, d);
          });
      // The capture above has already advanced next_slot, so one less is the slot that the
      // callback erases.
      pending.emplace(next_slot - 1, id);
    }
  }

  // Copies the bytes into a new pooled buffer per call, so the two deliveries of a duplicate share
  // no memory. The receive time is that of delivery, not of writing, and the ECN mark given to
  // Write is not carried over.
  void Deliver(packetHandler& to, const PipeDatagram& d) {
    receivedPacket p;
    p.buffer = base::SharedBufferPool().Get(d.data.size());
    std::copy(d.data.begin(), d.data.end(), p.buffer.Data().begin());
    p.data = p.buffer.Data();
    p.remote_addr = d.from;
    p.rcv_time = clock.Now();
    p.ecn = protocol::ECN::kNon;
    p.info.addr = d.to;
    to.handlePacket(std::move(p));
  }

  // Set by the pipe's constructor once the shared_ptr exists. If it were left empty, delayed
  // datagrams would vanish when their timers fire.
  std::weak_ptr<State> weak_self;
  mutable base::Mutex mu;
  const base::Endpoint client_addr;
  // Where the client's datagrams appear to come from; the client's own address after a
  // rebinding in between.
  base::Endpoint client_source;
  const base::Endpoint server_addr;
  const connCapabilities capabilities;
  base::Clock& clock;
  Direction dirs[2];
  std::map<uint64_t, base::Clock::TimerId> pending;
  uint64_t next_slot = 0;
  bool closed = false;
};

namespace {

class PipeEnd final : public sendConn {
 public:
  PipeEnd(std::shared_ptr<MemoryPacketPipe::State> state, PipeDirection dir)
      : state_(std::move(state)), dir_(dir) {}

  // Changes what RemoteAddr reports, not the route: writes still reach the same receiver and are
  // recorded with the original destination.
  void ChangeRemoteAddr(const base::Endpoint& addr, const PacketInfo&) override {
    std::lock_guard lock(state_->mu);
    remote_override_ = addr;
  }
  base::Result<void> Close() override { return {}; }
  [[nodiscard]] base::Endpoint LocalAddr() const override {
    std::lock_guard lock(state_->mu);
    return IsClient() ? state_->client_addr : state_->server_addr;
  }
  [[nodiscard]] base::Endpoint RemoteAddr() const override {
    std::lock_guard lock(state_->mu);
    if (remote_override_) return *remote_override_;
    return IsClient() ? state_->server_addr : state_->client_addr;
  }
  [[nodiscard]] base::Result<void> Write(std::span<const uint8_t> b, uint16_t gso_size,
                                         protocol::ECN) override {
    // Splits a batch into datagrams that meet their fates separately: 3000 bytes with a gso_size
    // of 1200 become 1200, 1200 and 600. An empty buffer sends nothing, and the loop then does not
    // run with its zero step.
    const size_t segment = gso_size == 0 ? b.size() : gso_size;
    for (size_t off = 0; off < b.size(); off += segment) {
      state_->Send(dir_, b.subspan(off, std::min(segment, b.size() - off)), std::nullopt);
    }
    return {};
  }
  [[nodiscard]] base::Result<void> WriteTo(std::span<const uint8_t> b,
                                           const base::Endpoint& addr) override {
    state_->Send(dir_, b, addr);
    return {};
  }
  [[nodiscard]] connCapabilities capabilities() const override { return state_->capabilities; }

 private:
  [[nodiscard]] bool IsClient() const { return dir_ == PipeDirection::kClientToServer; }

  std::shared_ptr<MemoryPacketPipe::State> state_;
  const PipeDirection dir_;
  std::optional<base::Endpoint> remote_override_;  // under state_->mu
};

}  // namespace

MemoryPacketPipe::MemoryPacketPipe(const base::Endpoint& client_addr,
                                   const base::Endpoint& server_addr, connCapabilities capabilities,
                                   base::Clock& clock)
    : state_(std::make_shared<State>(client_addr, server_addr, capabilities, clock)) {
  state_->weak_self = state_;
  client_conn_ = std::make_shared<PipeEnd>(state_, PipeDirection::kClientToServer);
  server_conn_ = std::make_shared<PipeEnd>(state_, PipeDirection::kServerToClient);
}

MemoryPacketPipe::~MemoryPacketPipe() { Close(); }

std::shared_ptr<sendConn> MemoryPacketPipe::ClientConn() { return client_conn_; }
std::shared_ptr<sendConn> MemoryPacketPipe::ServerConn() { return server_conn_; }

void MemoryPacketPipe::SetClient(std::shared_ptr<packetHandler> client) {
  std::lock_guard lock(state_->mu);
  state_->Dir(PipeDirection::kServerToClient).receiver = std::move(client);
}

void MemoryPacketPipe::SetServer(std::shared_ptr<packetHandler> server) {
  std::lock_guard lock(state_->mu);
  state_->Dir(PipeDirection::kClientToServer).receiver = std::move(server);
}

// Restarts the random sequence from the script's seed, even in the middle of traffic. Datagrams
// already scheduled keep their old delay.
void MemoryPacketPipe::SetScript(PipeDirection dir, PipeScript script) {
  std::lock_guard lock(state_->mu);
  State::Direction& d = state_->Dir(dir);
  d.random = std::make_unique<base::SeededRandom>(script.seed);
  d.script = script;
}

void MemoryPacketPipe::SetClientAddr(const base::Endpoint& addr) {
  std::lock_guard lock(state_->mu);
  state_->client_source = addr;
}

std::vector<PipeDatagram> MemoryPacketPipe::Written(PipeDirection dir) const {
  std::lock_guard lock(state_->mu);
  return state_->Dir(dir).written;
}

// Moves timers and receivers out under the lock but cancels and releases them after it, since
// timer callbacks and receiver destructors may need mu themselves. Letting go of the receivers
// also breaks the ownership cycle that arises when a receiver holds one of the pipe's ends. A
// second call finds nothing left to do.
void MemoryPacketPipe::Close() {
  std::map<uint64_t, base::Clock::TimerId> pending;
  std::shared_ptr<packetHandler> receivers[2];
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    pending.swap(state_->pending);
    for (int i = 0; i < 2; ++i) receivers[i] = std::move(state_->dirs[i].receiver);
  }
  for (const auto& [slot, id] : pending) state_->clock.Cancel(id);
}

base::Endpoint Addr4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  const uint8_t ip[4] = {a, b, c, d};
  return *base::Endpoint::FromBytes(ip, port);
}

}  // namespace quic::testing
