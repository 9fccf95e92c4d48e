/*
 * Builds the hole-punch service and controls its lifetime. NewService starts a task that polls for
 * a public address, and only when one exists does that task install the stream handler and create
 * the hole puncher. Close may come at any point of this, so the task and Close meet on one mutex
 * and a cancelled context. The context must be cancelled before the mutex is taken, and the task
 * joined after it is released.
 */
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/select.h"
#include "p2p-stack/p2p/protocol/holepunch/hole_puncher.h"
#include "p2p-stack/p2p/protocol/holepunch/holepunch.h"
#include "p2p-stack/p2p/protocol/holepunch/log.h"
#include "p2p-stack/p2p/protocol/holepunch/util.h"

namespace p2p::holepunch {

base::Result<std::shared_ptr<Service>> NewService(std::shared_ptr<host::Host> h,
                                                  std::shared_ptr<identify::IDService> ids,
                                                  basic::AddrSource listenAddrs,
                                                  std::vector<Option> opts) {
  if (!ids) return std::unexpected(base::Error("identify service can't be nil"));
  std::shared_ptr<Service> s(new Service(std::move(h), std::move(ids), std::move(listenAddrs)));
  Settings settings;
  settings.self = s->host_->ID();
  for (const Option& opt : opts) {
    // The first failing option ends construction; the context is cancelled and s is destroyed on
    // return.
    if (auto r = opt(settings); !r) {
      s->ctx_.second();
      return std::unexpected(std::move(r).error());
    }
  }
  s->clock_ = settings.clock;
  // Without an option the tracer is the absent one, so no step has to ask.
  s->tracer_ = settings.tracer
                   ? settings.tracer
                   : std::make_shared<tracer>(nullptr, nullptr, settings.self, *settings.clock);
  if (auto r = s->tracer_->Start(); !r) {
    s->ctx_.second();
    return std::unexpected(std::move(r).error());
  }
  // A raw pointer is enough, because the destructor calls Close, which joins the task before the
  // members go away. A shared one would keep the service alive for as long as it polls.
  Service* self = s.get();
  auto task =
      base::Task::Start([self](const base::Context& ctx) { self->waitForPublicAddr(ctx); },
                        base::TaskOptions{.name = "holepunch-addr", .parent = s->ctx_.first});
  if (!task) {
    s->ctx_.second();
    s->tracer_->Close();
    return std::unexpected(std::move(task).error());
  }
  s->addrWait_ = std::move(*task);
  return s;
}

decltype(basic::HostServices::NewHolePunchService) HostConstructor(std::vector<Option> opts) {
  // The options are copied on each call, so one constructor can serve several hosts.
  return [opts = std::move(opts)](
             std::shared_ptr<host::Host> h, std::shared_ptr<identify::IDService> ids,
             basic::AddrSource addrs) -> base::Result<std::shared_ptr<basic::HolePunchService>> {
    auto s = NewService(std::move(h), std::move(ids), std::move(addrs), opts);
    if (!s) return std::unexpected(std::move(s).error());
    return *s;
  };
}

Service::Service(std::shared_ptr<host::Host> h, std::shared_ptr<identify::IDService> ids,
                 basic::AddrSource listenAddrs)
    : host_(std::move(h)), ids_(std::move(ids)), listenAddrs_(std::move(listenAddrs)) {}

Service::~Service() { std::ignore = Close(); }

// Ends in one of two ways: an address appears and the protocol is switched on, or the context is
// cancelled and nothing is installed.
void Service::waitForPublicAddr(const base::Context& ctx) {
  kLog.Debug("waiting until we have at least one public address", {{"peer", host_->ID().String()}});
  base::Duration wait = kFirstAddrPoll;
  while (listenAddrs_().empty()) {
    bool fired = false;
    base::Select(ctx).OnDeadline(*clock_, clock_->Now() + wait, [&] { fired = true; }).Wait();
    if (!fired) return;
    // Doubles up to the cap: from 250 ms with a cap of 5 s the waits are 250, 500, 1000, 2000,
    // 4000 and then 5000 ms, since 8000 exceeds the cap.
    wait = std::min(wait * 2, kMaxAddrPoll);
  }
  kLog.Debugf("Host {} now has a public address ({}). Starting holepunch protocol.",
              host_->ID().String(), fmt::join(addrStrings(host_->Addrs()), " "));
  // Under the lock, so that a Close that has begun removes the handler after this set it.
  std::lock_guard lock(holePuncherMx_);
  if (ctx.IsDone()) return;
  // The host keeps the handler, so a strong reference would tie the service's life to it. A stream
  // that arrives after the service is gone is reset.
  std::weak_ptr<Service> weak = weak_from_this();
  host_->SetStreamHandler(kProtocol, [weak](std::shared_ptr<network::Stream> s) {
    if (auto self = weak.lock()) {
      self->handleNewStream(s);
    } else {
      std::ignore = s->Reset();
    }
  });
  holePuncher_ = holePuncher::New(host_, ids_, listenAddrs_, directDialTimeout_, tracer_, *clock_);
}

// Runs its body once however often it is called, so an explicit Close followed by the destructor
// is fine.
base::Result<void> Service::Close() {
  closeOnce_.Do([this] {
    ctx_.second();
    {
      std::lock_guard lock(holePuncherMx_);
      if (holePuncher_) holePuncher_->close();
    }
    // Null when an option failed in NewService, because the destructor then gets here before a
    // tracer was set.
    if (tracer_) tracer_->Close();
    host_->RemoveStreamHandler(kProtocol);
    // Must stay outside the lock: the task takes the same mutex, so joining while holding it could
    // deadlock.
    addrWait_.reset();  // joins
  });
  return {};
}

}  // namespace p2p::holepunch
