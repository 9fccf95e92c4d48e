#pragma once

// Context: cancellation, deadline and request-scoped values, passed down a tree of calls.
// Cancelling a context cancels every context derived from it, with the same error and cause.
// Threading: a Context is a cheap copyable handle to shared state; every call is thread-safe.
// Blocking: nothing here blocks. Cancellation wakes every Select and Wait on the context and
// runs its AfterFunc functions on the cancelling thread (the clock's thread for a deadline),
// after the context's own lock is released.
// Ownership: a derived context keeps its parent alive; a parent holds only weak links to its
// children, so dropping a never-cancelled child frees it. A deadline's Clock outlives the context.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/event.h"
#include "base/time.h"
#include "base/waiter.h"

namespace base {

// The error of a context cancelled by its cancel function or its parent.
extern const Error& kCanceled;
// The error of a context whose deadline passed; IsTimeout() and IsTemporary() hold for it.
extern const Error& kDeadlineExceeded;

// A typed key for WithValue; keys are compared by identity, so two keys never collide.
// Define keys as long-lived objects (a namespace-scope constant).
template <typename T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  [[nodiscard]] const char* Name() const { return name_; }

 private:
  const char* name_;
};

class CancelState;
class CancelFunc;
class AfterFuncHandle;

class Context {
 public:
  // The background context: never done, no deadline, no values.
  Context();

  [[nodiscard]] bool IsDone() const;
  // kCanceled or kDeadlineExceeded once done; nullopt before.
  [[nodiscard]] std::optional<Error> Err() const;
  // The cause given to cancel (through any ancestor), else Err(). Meaningful once done; before
  // that it is an error saying the context is not done.
  [[nodiscard]] Error Cause() const;
  // The earliest deadline of this context and its ancestors.
  [[nodiscard]] std::optional<Time> Deadline() const;
  // The value stored under `key` by the nearest WithValue up the chain, or nullptr.
  template <typename T>
  [[nodiscard]] const T* Value(const ContextKey<T>& key) const;

  // Fires when the context is done; nullptr for a context that can never be done.
  [[nodiscard]] const Event* DoneEvent() const;

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    // The nearest cancellable state up the chain; null when nothing can cancel this context.
    std::shared_ptr<CancelState> cancel;
    const void* key = nullptr;
    std::any value;
  };
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline,
                                                     Clock& clock);
  template <typename T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);
  friend Context WithoutCancel(const Context& parent);
  friend AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn);

  std::shared_ptr<const Node> node_;
};

// Cancels its context (and all derived from it). The first call wins; later ones do nothing.
// Copyable; calling it after the context was dropped is harmless.
class CancelFunc {
 public:
  // `cause` is what Cause() reports (kCanceled when none is given); Err() is kCanceled.
  void operator()(std::optional<Error> cause = std::nullopt) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline,
                                                     Clock& clock);
  explicit CancelFunc(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<CancelState> state_;
};

[[nodiscard]] Context Background();
// A child that is done when the parent is or when the returned function is called.
[[nodiscard]] std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also done with kDeadlineExceeded once `deadline` comes on `clock`.
[[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline,
                                                          Clock& clock = RealClock());
[[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                                         Clock& clock = RealClock());
// A child that carries `value` under `key`; done exactly when the parent is.
template <typename T>
[[nodiscard]] Context WithValue(const Context& parent, const ContextKey<T>& key, T value);
// A child that keeps the parent's values but is never done and has no deadline.
[[nodiscard]] Context WithoutCancel(const Context& parent);

// Stops a function registered with AfterFunc.
class AfterFuncHandle {
 public:
  // True when this call kept the function from running; false when it already ran or started,
  // was stopped before, or its context can never be done.
  bool Stop();

 private:
  friend AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn);
  AfterFuncHandle(std::weak_ptr<CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::weak_ptr<CancelState> state_;
  uint64_t id_ = 0;
};

// Runs `fn` once ctx is done: on the cancelling thread, or at once on this thread when ctx is
// already done. A context that can never be done never runs it.
AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn);

// A Select alternative that is ready once `ctx` is done. Never ready for a context that can
// never be done.
class ContextDoneCase : public SelectCase {
 public:
  explicit ContextDoneCase(const Context& ctx);
  Outcome Attempt(Waiter& self, int index, bool park) override;
  void Unpark() override;
  void Run() override {}

 private:
  Context ctx_;
  std::optional<EventCase> event_;
};

template <typename T>
const T* Context::Value(const ContextKey<T>& key) const {
  for (const Node* node = node_.get(); node != nullptr; node = node->parent.get()) {
    if (node->key == &key) return std::any_cast<T>(&node->value);
  }
  return nullptr;
}

template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->cancel = parent.node_->cancel;
  node->key = &key;
  node->value = std::move(value);
  return Context(std::move(node));
}

}  // namespace base
