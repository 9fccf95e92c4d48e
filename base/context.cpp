/*
 * Builds cancellable contexts as a tree of nodes, each pointing at the CancelState that governs it
 * or at none, in which case it is never done. Cancelling a state records the error and cause under
 * its lock, then, with the lock released, fires its Event, passes both down to its children and
 * runs the registered functions. A deadline is a clock timer that makes the same Cancel call.
 * Children own their parents while parents hold weak links, so the two do not keep each other
 * alive.
 */
#include "base/context.h"

#include <map>
#include <mutex>
#include <vector>

namespace base {
namespace {

struct DeadlinePayload {
  bool Timeout() const { return true; }
  bool Temporary() const { return true; }
};

}  // namespace

const Error& kCanceled = *new Error("context canceled");
const Error& kDeadlineExceeded = *new Error(DeadlinePayload{}, "context deadline exceeded");

// The cancellable part of a context: shared by the context, its value children and its cancel
// function.
class CancelState {
 public:
  CancelState(std::shared_ptr<CancelState> parent, std::optional<Time> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}

  // Removes what still refers to this state: the parent's entry, keyed by raw address, and the
  // timer. Both calls find nothing to remove if Cancel() already did so.
  ~CancelState() {
    if (parent_) parent_->RemoveChild(this);
    if (clock_ != nullptr) clock_->Cancel(timer_id_);
  }

  // Links `child` below this state, or cancels it at once when this state is already done.
  void AddChild(const std::shared_ptr<CancelState>& child) {
    std::optional<Error> err, cause;
    {
      std::lock_guard lock(mu_);
      if (!err_) {
        children_.emplace(child.get(), child);
        return;
      }
      err = err_;
      cause = cause_;
    }
    child->Cancel(*err, *cause);
  }

  void RemoveChild(CancelState* child) {
    std::lock_guard lock(mu_);
    children_.erase(child);
  }

  // The first call decides err and cause and later ones return at once, so a timer, a parent and a
  // CancelFunc may compete. Swapping out the children and functions under the lock leaves this
  // call alone in charge of them.
  void Cancel(const Error& err, const Error& cause) {
    std::map<CancelState*, std::weak_ptr<CancelState>> children;
    std::map<uint64_t, std::function<void()>> after_funcs;
    Clock* clock = nullptr;
    Clock::TimerId timer_id = 0;
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = err;
      cause_ = cause;
      children.swap(children_);
      after_funcs.swap(after_funcs_);
      clock = clock_;
      timer_id = timer_id_;
    }
    // Fires only after err_ and cause_ are set, so whoever sees IsDone() also finds Err() and
    // Cause().
    done_.Fire();
    if (clock != nullptr) clock->Cancel(timer_id);
    if (parent_) parent_->RemoveChild(this);
    // Each child calls RemoveChild() on this state, which takes mu_, so holding the lock here
    // would deadlock. A child already being destroyed fails to lock and is skipped.
    for (auto& [raw, weak] : children) {
      if (auto child = weak.lock()) child->Cancel(err, cause);
    }
    for (auto& [id, fn] : after_funcs) fn();
  }

  // Arms the deadline; called once. The function may run before Schedule() even returns.
  void ArmDeadline(Clock& clock, const std::shared_ptr<CancelState>& self) {
    // A weak reference keeps the pending timer from prolonging the life of a context that nobody
    // holds any more.
    std::weak_ptr<CancelState> weak = self;
    Clock::TimerId id = clock.Schedule(*deadline_, [weak] {
      if (auto state = weak.lock()) state->Cancel(kDeadlineExceeded, kDeadlineExceeded);
    });
    bool done = false;
    {
      std::lock_guard lock(mu_);
      clock_ = &clock;
      timer_id_ = id;
      // If Cancel() ran before clock_ was stored, it saw a null clock and left the timer alone, so
      // the timer is removed here.
      done = err_.has_value();
    }
    if (done) clock.Cancel(id);
  }

  // Registers fn; returns nullopt (and does not keep fn) when already done.
  std::optional<uint64_t> AddAfterFunc(std::function<void()>& fn) {
    std::lock_guard lock(mu_);
    if (err_) return std::nullopt;
    uint64_t id = next_after_func_++;
    // fn is moved from only on this path; after a nullopt the caller still has it, and AfterFunc()
    // runs it itself.
    after_funcs_.emplace(id, std::move(fn));
    return id;
  }

  bool StopAfterFunc(uint64_t id) {
    std::lock_guard lock(mu_);
    // False once Cancel() has swapped the map out, even if fn has not started yet.
    return after_funcs_.erase(id) == 1;
  }

  bool IsDone() const { return done_.IsFired(); }
  const Event& Done() const { return done_; }
  std::optional<Time> Deadline() const { return deadline_; }
  std::optional<Error> Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::optional<Error> Cause() const {
    std::lock_guard lock(mu_);
    return cause_;
  }

 private:
  const std::shared_ptr<CancelState> parent_;
  const std::optional<Time> deadline_;
  Event done_;
  mutable std::mutex mu_;
  Clock* clock_ = nullptr;
  Clock::TimerId timer_id_ = 0;
  std::optional<Error> err_;
  std::optional<Error> cause_;
  std::map<CancelState*, std::weak_ptr<CancelState>> children_;
  std::map<uint64_t, std::function<void()>> after_funcs_;
  uint64_t next_after_func_ = 1;
};

Context::Context() {
  // Shared by every background handle; never destroyed, so static contexts stay valid at exit.
  static const auto* background = new std::shared_ptr<const Node>(std::make_shared<Node>());
  node_ = *background;
}

bool Context::IsDone() const { return node_->cancel && node_->cancel->IsDone(); }

std::optional<Error> Context::Err() const {
  if (!node_->cancel) return std::nullopt;
  return node_->cancel->Err();
}

Error Context::Cause() const {
  static const Error& not_done = *new Error("context is not done");
  if (!node_->cancel) return not_done;
  return node_->cancel->Cause().value_or(not_done);
}

std::optional<Time> Context::Deadline() const {
  if (!node_->cancel) return std::nullopt;
  return node_->cancel->Deadline();
}

const Event* Context::DoneEvent() const {
  if (!node_->cancel) return nullptr;
  return &node_->cancel->Done();
}

// The argument changes only Cause(): after cancel(Error("stopping")), Err() is still kCanceled.
void CancelFunc::operator()(std::optional<Error> cause) const {
  state_->Cancel(kCanceled, cause.value_or(kCanceled));
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  const std::shared_ptr<CancelState>& parent_state = parent.node_->cancel;
  // The deadline is inherited for reporting only; no timer is armed, since the parent's own
  // cancellation reaches this state through AddChild().
  auto state = std::make_shared<CancelState>(
      parent_state, parent_state ? parent_state->Deadline() : std::nullopt);
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->cancel = state;
  if (parent_state) parent_state->AddChild(state);
  return {Context(std::move(node)), CancelFunc(std::move(state))};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock& clock) {
  // With 5 s inherited and 10 s asked for, the child goes through WithCancel and reports 5 s; the
  // other way round it gets a timer of its own.
  std::optional<Time> inherited = parent.Deadline();
  // An earlier deadline up the chain ends this context first anyway.
  if (inherited && *inherited <= deadline) return WithCancel(parent);
  const std::shared_ptr<CancelState>& parent_state = parent.node_->cancel;
  auto state = std::make_shared<CancelState>(parent_state, deadline);
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->cancel = state;
  if (deadline <= clock.Now()) {
    state->Cancel(kDeadlineExceeded, kDeadlineExceeded);
  } else {
    state->ArmDeadline(clock, state);
    if (parent_state) parent_state->AddChild(state);
  }
  return {Context(std::move(node)), CancelFunc(std::move(state))};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

Context WithoutCancel(const Context& parent) {
  // Leaving cancel empty detaches the new node from the parent's deadline and cancellation, while
  // the link to the parent node stays.
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  return Context(std::move(node));
}

bool AfterFuncHandle::Stop() {
  auto state = state_.lock();
  return state && state->StopAfterFunc(id_);
}

AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn) {
  const std::shared_ptr<CancelState>& state = ctx.node_->cancel;
  if (!state) return AfterFuncHandle({}, 0);
  std::optional<uint64_t> id = state->AddAfterFunc(fn);
  if (!id) {
    fn();
    return AfterFuncHandle({}, 0);
  }
  return AfterFuncHandle(state, *id);
}

ContextDoneCase::ContextDoneCase(const Context& ctx) : ctx_(ctx) {
  if (const Event* done = ctx_.DoneEvent()) event_.emplace(*done);
}

SelectCase::Outcome ContextDoneCase::Attempt(Waiter& self, int index, bool park) {
  if (event_) return event_->Attempt(self, index, park);
  // With no Event to wait for, the case reports itself parked without registering anything, so it
  // never becomes ready and Unpark() has nothing to undo.
  return park ? Outcome::kParked : Outcome::kNotReady;
}

void ContextDoneCase::Unpark() {
  if (event_) event_->Unpark();
}

}  // namespace base
