#include "p2p-stack/p2p/protocol/ping/ping.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/buffer_pool.h"
#include "base/bytes.h"
#include "base/full_io.h"
#include "base/random.h"
#include "base/select.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/timer.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/log/log.h"

namespace p2p::ping {
namespace {

const log::Logger& kLog = *new log::Logger("ping");

constexpr uint8_t kPriority = 255;

// The queue of one Ping call together with the exchange task that fills it. Handed out through an
// aliasing pointer to the queue, so the task lives exactly as long as some holder of the queue:
// the last one to let go stops it (its context ends, which resets the stream) and joins it.
struct Exchange {
  base::Chan<Result> results{0};
  std::unique_ptr<base::Task> task;  // after `results`: joined before the queue goes
};

Results EarlyFailure(base::Error err) {
  auto out = std::make_shared<base::Chan<Result>>(1);
  std::ignore = out->TryPush(Result{.RTT = {}, .Error = std::move(err)});
  out->Close();
  return out;
}

// One exchange. Both blocks come from the shared pool and go back to it on every way out.
std::pair<base::Duration, std::optional<base::Error>> ping(network::Stream& s, base::Random& rng) {
  const std::shared_ptr<network::StreamScope> scope = s.Scope();
  if (auto r = scope->ReserveMemory(2 * kPingSize, kPriority); !r) {
    kLog.Debugf("error reserving memory for ping stream: {}", r.error());
    std::ignore = s.Reset();  // the reservation error is the one to report
    return {base::Duration{}, r.error()};
  }
  base::ScopeExit release([&] { scope->ReleaseMemory(2 * kPingSize); });

  base::Buffer sent = base::SharedBufferPool().Get(kPingSize);
  rng.Fill(sent.Data());
  const base::Time before = base::RealClock().Now();
  if (auto r = base::WriteFull(s, sent.Data()); !r) return {base::Duration{}, r.error()};
  base::Buffer echo = base::SharedBufferPool().Get(kPingSize);
  if (auto r = base::ReadFull(s, echo.Data()); !r) return {base::Duration{}, r.error()};
  if (!std::ranges::equal(sent.Data(), echo.Data())) {
    return {base::Duration{}, base::Error("ping packet was incorrect")};
  }
  return {base::RealClock().Now() - before, std::nullopt};
}

// The exchange task of one Ping call. `ctx` is the task's own context, which ends with the
// caller's context, with `cancel` and when the last holder of the queue lets go.
void exchange(const base::Context& ctx, const base::CancelFunc& cancel,
              const std::shared_ptr<network::Stream>& s, base::Random& rng,
              peerstore::Peerstore& peers, const peer::ID& p, base::Chan<Result>& out) {
  // Resets at once a read or write the exchange waits in. The callback holds the stream too, so
  // the reset never reaches a freed one; it has run once the task's context has ended.
  base::AfterFunc(ctx, [s] { std::ignore = s->Reset(); });
  base::ScopeExit leave([&] {
    cancel();
    out.Close();
  });
  while (!ctx.IsDone()) {
    auto [rtt, err] = ping(*s, rng);
    // The reset of the context's end failed this exchange: its result means nothing.
    if (ctx.IsDone()) return;
    if (!err) peers.RecordLatency(p, rtt);
    // A failed exchange goes on: the caller decides when to stop.
    if (!out.Push(ctx, Result{.RTT = rtt, .Error = std::move(err)})) return;
  }
}

// The responder's watcher: closes the stream on the first of an idle timeout and the end of the
// echo loop.
void watch(base::Timer& timer, base::Chan<base::Error>& errs, network::Stream& s) {
  base::Select()
      .OnTimer(timer, [](base::Time) { kLog.Debug("ping timeout"); })
      .OnReceive(errs,
                 [](std::optional<base::Error> err) {
                   if (err) {
                     kLog.Debug(err->Message());
                   } else {
                     kLog.Error("ping loop failed without error");
                   }
                 })
      .Wait();
  std::ignore = s.Close();  // a close, not a reset: the peer reads what was echoed
}

void handlePing(const std::shared_ptr<network::Stream>& s, base::Clock& clock) {
  const std::shared_ptr<network::StreamScope> scope = s->Scope();
  if (auto r = scope->SetService(std::string(kServiceName)); !r) {
    kLog.Debugf("error attaching stream to ping service: {}", r.error());
    std::ignore = s->Reset();  // refused: nothing more to tell the peer
    return;
  }
  if (auto r = scope->ReserveMemory(kPingSize, kPriority); !r) {
    kLog.Debugf("error reserving memory for ping stream: {}", r.error());
    std::ignore = s->Reset();
    return;
  }
  base::ScopeExit release([&] { scope->ReleaseMemory(kPingSize); });
  // Set once and never moved, so one stream is served at most kPingDuration.
  std::ignore = s->SetDeadline(clock.Now() + kPingDuration);

  base::Buffer buf = base::SharedBufferPool().Get(kPingSize);
  // One slot for the loop's one error: its send never waits, even once the watcher has left.
  base::Chan<base::Error> errs(1);
  base::Timer timer(clock);
  timer.Reset(clock.Now() + kPingTimeout);
  auto watcher = base::Task::Start([&](const base::Context&) { watch(timer, errs, *s); },
                                   {.name = "ping-watch"});
  if (!watcher) {
    kLog.Debugf("ping watcher did not start: {}", watcher.error());
    std::ignore = s->Reset();
    return;
  }
  {
    base::ScopeExit stop([&] {
      timer.Stop();
      errs.Close();
    });
    while (true) {
      if (auto r = base::ReadFull(*s, buf.Data()); !r) {
        std::ignore = errs.TryPush(r.error());
        break;
      }
      if (auto r = base::WriteFull(*s, buf.Data()); !r) {
        std::ignore = errs.TryPush(r.error());
        break;
      }
      timer.Reset(clock.Now() + kPingTimeout);
    }
  }
  (*watcher)->Join();
}

}  // namespace

Results Ping(const base::Context& ctx, host::Host& h, const peer::ID& p) {
  base::Context limited = network::WithAllowLimitedConn(ctx, "ping");
  auto opened = h.NewStream(limited, p, {std::string(kID)});
  if (!opened) return EarlyFailure(opened.error());
  std::shared_ptr<network::Stream> s = std::move(*opened);
  if (auto r = s->Scope()->SetService(std::string(kServiceName)); !r) {
    kLog.Debugf("error attaching stream to ping service: {}", r.error());
    std::ignore = s->Reset();  // the attachment error is the one to report
    return EarlyFailure(r.error());
  }
  // base::SecureRandom cannot fail (it stops the process rather than hand out guessable bytes),
  // so there is no "failed to get cryptographic random" to report here.
  std::array<uint8_t, 8> seed{};
  base::SecureRandom(seed);
  auto rng = std::make_shared<base::SeededRandom>(base::LoadUint64(seed));

  auto [child, cancel] = base::WithCancel(ctx);
  auto ex = std::make_shared<Exchange>();
  auto task = base::Task::Start(
      [cancel, s, rng, peers = h.Peerstore(), p, out = &ex->results](
          const base::Context& task_ctx) { exchange(task_ctx, cancel, s, *rng, *peers, p, *out); },
      {.name = "ping", .parent = child});
  if (!task) {
    cancel();
    std::ignore = s->Reset();  // the start error is the one to report
    return EarlyFailure(task.error());
  }
  ex->task = std::move(*task);
  return Results(ex, &ex->results);
}

PingService::PingService(std::shared_ptr<host::Host> h, base::Clock& clock)
    : Host(std::move(h)), clock_(clock) {}

void PingService::PingHandler(std::shared_ptr<network::Stream> s) const { handlePing(s, clock_); }

Results PingService::Ping(const base::Context& ctx, const peer::ID& p) const {
  return ping::Ping(ctx, *Host, p);
}

std::shared_ptr<PingService> NewPingService(std::shared_ptr<host::Host> h, base::Clock& clock) {
  auto ps = std::make_shared<PingService>(h, clock);
  // The handler needs only the clock: holding the service would keep the host alive from its own
  // handler table.
  h->SetStreamHandler(std::string(kID),
                      [&clock](std::shared_ptr<network::Stream> s) { handlePing(s, clock); });
  return ps;
}

}  // namespace p2p::ping
