/*
 * Collects alternatives as SelectCase objects and passes them to RunSelect, whose result is the
 * index of the one that completed. Add grows cases_ and then_ together, so one index finds both a
 * case and its function. Finish then runs the winner; a negative index leaves the Select usable
 * for another try.
 */
#include "base/select.h"

namespace base {
namespace {

// Ready once a deadline has come on a clock: a clock function fires an event of its own.
class DeadlineCase : public SelectCase {
 public:
  DeadlineCase(Clock& clock, Time deadline) : clock_(clock), deadline_(deadline) {}
  ~DeadlineCase() override {
    // Otherwise a Select won by another alternative would leave its timer pending on the clock.
    if (clock_timer_) clock_.Cancel(*clock_timer_);
  }

  Outcome Attempt(Waiter& self, int index, bool park) override {
    // Only the first attempt arms the timer; later ones go straight to the event.
    if (!armed_) {
      armed_ = true;
      if (deadline_ <= clock_.Now()) {
        reached_->Fire();
      } else {
        // Weak, so a timer function that runs after this case is gone fires nothing.
        std::weak_ptr<Event> weak = reached_;
        clock_timer_ = clock_.Schedule(deadline_, [weak] {
          if (auto reached = weak.lock()) reached->Fire();
        });
        // Read again once registered: a clock that passed the deadline after the first read,
        // before the timer existed, ran nothing for it and will not come back.
        if (deadline_ <= clock_.Now()) reached_->Fire();
      }
    }
    return event_case_.Attempt(self, index, park);
  }
  void Unpark() override { event_case_.Unpark(); }
  void Run() override {}

 private:
  Clock& clock_;
  const Time deadline_;
  std::shared_ptr<Event> reached_ = std::make_shared<Event>();
  // Stays below reached_: members are built in declaration order, and this one dereferences it.
  EventCase event_case_{*reached_};
  std::optional<Clock::TimerId> clock_timer_;
  bool armed_ = false;
};

}  // namespace

Select::Select(const Context& ctx) {
  // Read before Add, so it is 0; without a context it stays -1, which matches no completed case.
  ctx_index_ = static_cast<int>(cases_.size());
  Add(std::make_unique<ContextDoneCase>(ctx));
}

Select& Select::OnSignal(Signal& signal, std::function<void()> fn) {
  return Add(std::make_unique<SignalCase>(signal), std::move(fn));
}

Select& Select::OnEvent(const Event& event, std::function<void()> fn) {
  return Add(std::make_unique<EventCase>(event), std::move(fn));
}

Select& Select::OnDone(const Context& ctx, std::function<void()> fn) {
  return Add(std::make_unique<ContextDoneCase>(ctx), std::move(fn));
}

Select& Select::OnDeadline(Clock& clock, Time deadline, std::function<void()> fn) {
  return Add(std::make_unique<DeadlineCase>(clock, deadline), std::move(fn));
}

Select& Select::OnDeadline(Time deadline, std::function<void()> fn) {
  return OnDeadline(RealClock(), deadline, std::move(fn));
}

Select& Select::OnTimer(Timer& timer, std::function<void(Time)> fn) {
  return OnReceive(timer.Channel(), std::move(fn));
}

Select& Select::Add(std::unique_ptr<SelectCase> c, std::function<void()> then) {
  cases_.push_back(std::move(c));
  then_.push_back(std::move(then));
  return *this;
}

bool Select::Wait() { return Run(/*block=*/true); }

bool Select::Poll() { return Run(/*block=*/false); }

bool Select::Run(bool block) {
  if (spent_) return false;
  std::vector<SelectCase*> cases;
  cases.reserve(cases_.size());
  for (auto& c : cases_) cases.push_back(c.get());
  return Finish(RunSelect(cases, block));
}

bool Select::Finish(int index) {
  if (index < 0) return false;
  // Set before the function runs, so a Wait() or Poll() on this Select from inside it returns
  // false.
  spent_ = true;
  if (index == ctx_index_) return false;
  cases_[index]->Run();
  // Empty for channel cases, which carry their function themselves and call it from Run().
  if (then_[index]) then_[index]();
  return true;
}

}  // namespace base
