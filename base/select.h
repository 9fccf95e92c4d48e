#pragma once

// Select: waits until one of several alternatives is ready and runs that one's function: a
// value received from (or sent on) a channel, a taken signal, a fired event, a done context, a
// deadline or a timer's firing. When several are ready, one is chosen at random, so that none
// starves over many rounds.
//   base::Select(ctx)
//       .OnReceive(queue, [&](Item item) { ... })
//       .OnSignal(wake, [&] { ... })
//       .Wait();
// Exactly one alternative completes per Wait() or Poll(): a value is taken or sent only for the
// alternative whose function runs. Functions run on the calling thread after every lock is
// released, so they may use the same channels again.
// Threading: a Select belongs to the thread that builds it; it registers a waiter on every source,
// so a source made ready concurrently is never missed. One use: once an alternative ran, Wait()
// and Poll() return false.
// Ownership: channels, signals, events, timers and clocks outlive the Select; contexts are held.

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/event.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/timer.h"
#include "base/waiter.h"

namespace base {

class Select {
 public:
  Select() = default;
  // Also ends, running nothing, once `ctx` is done.
  explicit Select(const Context& ctx);
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // `fn` takes T, or std::optional<T> to also learn (nullopt) that the channel is closed and
  // drained; with T, a closed and drained channel is never ready.
  template <typename T, typename F>
  Select& OnReceive(Chan<T>& chan, F fn);
  // Offers `value`; fn(true) once delivered, fn(false) when the channel is closed (the value is
  // dropped). On a rendezvous channel it completes against a blocked receiver or Select.
  template <typename T>
  Select& OnSend(Chan<T>& chan, std::type_identity_t<T> value, std::function<void(bool)> fn);
  // Takes a raise of `signal`.
  Select& OnSignal(Signal& signal, std::function<void()> fn);
  Select& OnEvent(const Event& event, std::function<void()> fn);
  Select& OnDone(const Context& ctx, std::function<void()> fn);
  // Ready once `deadline` has come on `clock`.
  Select& OnDeadline(Clock& clock, Time deadline, std::function<void()> fn);
  Select& OnDeadline(Time deadline, std::function<void()> fn);
  // Takes the timer's firing (fn gets the firing time). The owner then calls SetRead().
  Select& OnTimer(Timer& timer, std::function<void(Time)> fn);

  // Blocks until an alternative is ready and runs it: true. False when the Select's own context
  // ended the wait (or the Select was used already).
  bool Wait();
  // Runs a ready alternative without blocking: true; false when none was ready.
  bool Poll();

 private:
  Select& Add(std::unique_ptr<SelectCase> c, std::function<void()> then = nullptr);
  bool Run(bool block);
  // Runs the completed alternative; false for none or for the Select's own context.
  bool Finish(int index);

  std::vector<std::unique_ptr<SelectCase>> cases_;
  std::vector<std::function<void()>> then_;
  int ctx_index_ = -1;
  bool spent_ = false;
};

template <typename T, typename F>
Select& Select::OnReceive(Chan<T>& chan, F fn) {
  if constexpr (std::is_invocable_v<F&, std::optional<T>>) {
    return Add(std::make_unique<ChanReceiveCase<T>>(
        chan, /*closed_completes=*/true, std::function<void(std::optional<T>)>(std::move(fn))));
  } else {
    static_assert(std::is_invocable_v<F&, T>, "OnReceive needs fn(T) or fn(std::optional<T>)");
    return Add(std::make_unique<ChanReceiveCase<T>>(
        chan, /*closed_completes=*/false, [fn = std::move(fn)](std::optional<T> value) mutable {
          if (value) fn(std::move(*value));
        }));
  }
}

template <typename T>
Select& Select::OnSend(Chan<T>& chan, std::type_identity_t<T> value, std::function<void(bool)> fn) {
  return Add(std::make_unique<ChanSendCase<T>>(chan, std::move(value), std::move(fn)));
}

}  // namespace base
