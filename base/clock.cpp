#include "base/clock.h"

#include <pthread.h>

#include <thread>

namespace base {
namespace {

// One timer thread serves every scheduled function of the real clock.
class SystemClock final : public Clock {
 public:
  SystemClock() : thread_([this] { Loop(); }) {}

  Time Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  bool IsSteady() const override { return true; }

  TimerId Schedule(Time when, std::function<void()> fn) override {
    TimerId id = 0;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      pending_.emplace(Key{when, id}, std::move(fn));
      deadlines_.emplace(id, when);
      // The thread looks at the queue again whenever it wakes anyway: only a deadline before
      // the instant it sleeps until needs it earlier. A timeout that is re-made on every request
      // then costs no wake of this thread.
      wake = when < sleeping_until_;
    }
    if (wake) wake_.notify_one();
    return id;
  }

  bool Cancel(TimerId id) override {
    std::lock_guard lock(mu_);
    auto it = deadlines_.find(id);
    if (it == deadlines_.end()) return false;
    pending_.erase(Key{it->second, id});
    deadlines_.erase(it);
    return true;
  }

 private:
  using Key = std::pair<Time, TimerId>;

  void Loop() {
    pthread_setname_np(pthread_self(), "zerla-clock");
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        sleeping_until_ = Time::max();
        wake_.wait(lock);
        sleeping_until_ = Time::min();
        continue;
      }
      auto first = pending_.begin();
      // A copy: the entry may be cancelled while we wait.
      const Time when = first->first.first;
      if (when > Now()) {
        sleeping_until_ = when;
        wake_.wait_until(lock, when);
        sleeping_until_ = Time::min();
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      deadlines_.erase(first->first.second);
      pending_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  TimerId next_id_ = 1;
  std::map<Key, std::function<void()>> pending_;
  std::map<TimerId, Time> deadlines_;
  // The instant the thread's current wait ends at: max while it waits for a first function,
  // min while it is awake (it will look at the queue before it waits again).
  Time sleeping_until_ = Time::min();
  std::thread thread_;
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: timers and contexts in other static objects may use it until exit.
  static SystemClock* clock = new SystemClock();
  return *clock;
}

ManualClock::ManualClock(Time start)
    : now_(start),
      wall_offset_(std::chrono::system_clock::now().time_since_epoch() - start.time_since_epoch()) {
}

Time ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

WallTime ManualClock::WallNow() const {
  std::lock_guard lock(mu_);
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(now_.time_since_epoch() + wall_offset_));
}

void ManualClock::SetWall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_offset_ = t.time_since_epoch() - now_.time_since_epoch();
}

Clock::TimerId ManualClock::Schedule(Time when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  TimerId id = next_id_++;
  pending_.emplace(Key{when, id}, std::move(fn));
  deadlines_.emplace(id, when);
  armed_.notify_all();
  return id;
}

bool ManualClock::Cancel(TimerId id) {
  std::lock_guard lock(mu_);
  auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return false;
  pending_.erase(Key{it->second, id});
  deadlines_.erase(it);
  return true;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard serial(advance_mu_);
  RunUntil(Now() + d);
}

void ManualClock::Set(Time t) {
  std::lock_guard serial(advance_mu_);
  RunUntil(t);
}

void ManualClock::RunUntil(Time target) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto first = pending_.begin();
    if (first == pending_.end() || first->first.first > target) break;
    if (first->first.first > now_) now_ = first->first.first;
    std::function<void()> fn = std::move(first->second);
    deadlines_.erase(first->first.second);
    pending_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
  now_ = target;
}

bool ManualClock::AwaitTimers(size_t n, Duration real_watchdog) {
  std::unique_lock lock(mu_);
  return armed_.wait_for(lock, real_watchdog, [&] { return pending_.size() >= n; });
}

size_t ManualClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace base
