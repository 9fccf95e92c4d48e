/*
 * Exercises the event bus through its public interface: order, blocking, replay, refusals, type
 * lifetime and concurrent delivery. Tests share two event types and the helpers Number and Drain,
 * which turn received events into plain ints that can be compared with the emitted ones. Calls
 * expected to block run in a base::Task, leaving the test thread free to read, close or advance
 * the clock. Where the one-second warning matters, a manual clock replaces real time and standard
 * error is captured through a pipe.
 */
#include "p2p-stack/p2p/host/eventbus/basic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "p2p-stack/core/event/events.h"

namespace p2p::eventbus {
namespace {

using event::EventType;
using testing::HasSubstr;

// Same layout as EventB but a distinct type, so the bus must tell them apart by type alone.
struct EventA {
  int n = 0;
};
struct EventB {
  int n = 0;
};

// Reached only when something expected fails to happen, so its length costs a passing run nothing.
constexpr base::Duration kWatchdog = base::seconds(10);

// Standard error goes to a pipe while this lives, so a test can wait for a log line.
class StderrPipe {
 public:
  StderrPipe() {
    EXPECT_EQ(::pipe(fds_), 0);
    // Keeps a second descriptor for the real standard error, which the dup2 below would otherwise
    // lose; the destructor needs it.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  // Restores standard error before closing the pipe, so descriptor 2 never refers to a pipe
  // without a reader.
  ~StderrPipe() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // The first line written, or "" when none came within the watchdog.
  std::string ReadLine() {
    std::string line;
    char c = 0;
    pollfd pfd{.fd = fds_[0], .events = POLLIN, .revents = 0};
    // Each character gets a fresh watchdog period. A timeout, a poll error or a failed read ends
    // the loop too, so text without a newline is returned as far as it came. Reading byte by byte
    // leaves later lines in the pipe.
    while (::poll(&pfd, 1,
                  static_cast<int>(
                      std::chrono::duration_cast<base::milliseconds>(kWatchdog).count())) == 1 &&
           ::read(fds_[0], &c, 1) == 1 && c != '\n') {
      line += c;
    }
    return line;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// The pointer form of any_cast gives null for another type, so EventA is tried first; the value
// form then throws std::bad_any_cast if the event is no EventB either.
int Number(const event::Event& ev) {
  if (const auto* a = std::any_cast<EventA>(&ev)) return a->n;
  return std::any_cast<EventB>(ev).n;
}

// Takes only what is queued at this moment and never waits, so call it after the Emit calls of
// interest have returned.
std::vector<int> Drain(event::Subscription& sub) {
  std::vector<int> got;
  while (auto ev = sub.Out().TryPop()) got.push_back(Number(*ev));
  return got;
}

TEST(EventBusTest, FullQueueBlocksEmitterWarnsAfterOneSecondAndCloseReleasesIt) {
  base::ManualClock clock;
  auto bus = NewBus({WithClock(clock)});
  auto sub = bus->Subscribe(EventType::Of<EventA>(), {Name("stuck")});
  ASSERT_TRUE(sub.has_value());
  auto em = bus->Emitter(EventType::Of<EventA>());
  ASSERT_TRUE(em.has_value());
  // No BufSize is given, so these sixteen events fill the default queue without waiting; the 17th
  // is the first to find no room.
  for (int i = 1; i <= 16; ++i) ASSERT_TRUE((*em)->Emit(EventA{i}).has_value());

  // Redirected before the clock moves, so the warning cannot reach the real standard error.
  StderrPipe stderr_pipe;
  base::Result<void> result;
  // Needs its own task: on the test thread the blocked Emit would stop the test from ever
  // advancing the clock or closing the subscription.
  base::Task emit17([&](const base::Context&) { result = (*em)->Emit(EventA{17}); });
  // The waiting emitter sets a timer on the manual clock. Seeing it proves that Emit blocked, and
  // makes sure that the advance below counts towards the full second.
  ASSERT_TRUE(clock.AwaitTimers(1, kWatchdog)) << "the 17th Emit did not wait";
  EXPECT_FALSE(emit17.IsFinished());
  clock.Advance(base::seconds(1));
  EXPECT_THAT(stderr_pipe.ReadLine(),
              HasSubstr("subscriber named \"stuck\" is a slow consumer of "
                        "eventbus.(anonymous namespace).EventA. This can lead to libp2p "
                        "stalling and hard to debug issues."));
  EXPECT_FALSE(emit17.IsFinished()) << "the warning must not end the wait";

  ASSERT_TRUE((*sub)->Close().has_value());
  ASSERT_TRUE(emit17.WaitFor(kWatchdog)) << "closing the subscription did not release the emitter";
  // Safe to read only because the task has finished. Emit reports success although event 17
  // reached no queue: the drain below finds just 1 to 16.
  EXPECT_TRUE(result.has_value());
  // The closed queue still yields what was queued, then reports itself closed.
  std::vector<int> want(16);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(Drain(**sub), want);
  // The queue is now empty and closed, so Pop returns an error instead of waiting for an event.
  auto after = (*sub)->Out().Pop(base::Background());
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(base::kChanClosed));
  EXPECT_TRUE((*sub)->Close().has_value()) << "a second close is no error";
}

// With room for two of the five events, the emitter has to wait whenever the reader falls behind;
// each Pop makes room for it to go on.
TEST(EventBusTest, ReadingReleasesABlockedEmitterWithoutLoss) {
  // Nothing advances this clock, so a slow run cannot trigger the warning.
  base::ManualClock clock;
  auto bus = NewBus({WithClock(clock)});
  auto sub = bus->Subscribe(EventType::Of<EventA>(), {BufSize(2)});
  auto em = bus->Emitter(EventType::Of<EventA>());
  ASSERT_TRUE(sub.has_value() && em.has_value());
  base::Task emitter([&](const base::Context&) {
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE((*em)->Emit(EventA{i}).has_value());
  });
  std::vector<int> got;
  for (int i = 0; i < 5; ++i) {
    auto ev = (*sub)->Out().Pop(base::Background());
    ASSERT_TRUE(ev.has_value());
    got.push_back(Number(*ev));
  }
  ASSERT_TRUE(emitter.WaitFor(kWatchdog));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
}

// Follows one type's record through its life: kept event, replay, a second emitter, then removal
// once the last emitter and subscriber are closed.
TEST(EventBusTest, StatefulEmitterReplaysLastEventFirstUntilTheTypeIsDropped) {
  auto bus = NewBus();
  auto em = bus->Emitter(EventType::Of<EventA>(), {Stateful()});
  ASSERT_TRUE(em.has_value());
  ASSERT_TRUE((*em)->Emit(EventA{1}).has_value());
  ASSERT_TRUE((*em)->Emit(EventA{2}).has_value());

  // Event 2 has replaced event 1 as the kept one, so the new queue starts with 2 and then receives
  // 3 live.
  auto sub = bus->Subscribe(EventType::Of<EventA>());
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE((*em)->Emit(EventA{3}).has_value());
  EXPECT_EQ(Drain(**sub), (std::vector<int>{2, 3}));

  // A plain emitter of the same type keeps the type stateful.
  auto plain = bus->Emitter(EventType::Of<EventA>());
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE((*plain)->Emit(EventA{4}).has_value());
  // Replays 4, so an event sent by the plain emitter is kept as well.
  auto late = bus->Subscribe(EventType::Of<EventA>());
  EXPECT_EQ(Drain(**late), (std::vector<int>{4}));

  ASSERT_TRUE((*em)->Close().has_value());
  ASSERT_TRUE((*plain)->Close().has_value());
  EXPECT_THAT(bus->GetAllEventTypes(), testing::Contains(EventType::Of<EventA>()))
      << "subscribers keep the type alive";
  (void)(*sub)->Close();
  (void)(*late)->Close();
  EXPECT_THAT(bus->GetAllEventTypes(), testing::Not(testing::Contains(EventType::Of<EventA>())));
  // Subscribing makes a new record for the type, with no last event to replay.
  auto fresh = bus->Subscribe(EventType::Of<EventA>());
  EXPECT_TRUE(Drain(**fresh).empty()) << "the kept event went with the dropped type";
}

// Covers the case where the replay cannot be queued at once: it must stay pending, and still go
// ahead of an event emitted meanwhile.
TEST(EventBusTest, ReplayIntoAQueueWithoutRoomStillComesBeforeNewerEvents) {
  auto bus = NewBus();
  auto em = bus->Emitter(EventType::Of<EventA>(), {Stateful()});
  ASSERT_TRUE((*em)->Emit(EventA{1}).has_value());
  // An unbuffered queue has no room until the subscriber reads: Subscribe must not wait for it.
  auto sub = bus->Subscribe(EventType::Of<EventA>(), {BufSize(0)});
  ASSERT_TRUE(sub.has_value());
  // Event 2 now competes with the pending replay of event 1. With capacity 0 this Emit cannot
  // finish until the loop below takes its event.
  base::Task newer([&](const base::Context&) { ASSERT_TRUE((*em)->Emit(EventA{2}).has_value()); });
  std::vector<int> got;
  for (int i = 0; i < 2; ++i) {
    auto ev = (*sub)->Out().Pop(base::Background());
    ASSERT_TRUE(ev.has_value());
    got.push_back(Number(*ev));
  }
  ASSERT_TRUE(newer.WaitFor(kWatchdog));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

// Checks the exact error texts, that a refused call leaves nothing behind, and how a closed
// emitter answers.
TEST(EventBusTest, Refusals) {
  auto bus = NewBus();
  const EventType none;
  struct Case {
    const char* name;
    base::Result<void> got;
    const char* want;
  };
  // Drops the success value, so that results of Subscribe and Emitter fit the same field; the
  // error is passed on unchanged.
  auto status = [](auto result) -> base::Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // In both list cases a valid EventA comes first, so subscribing to it before checking the second
  // entry would leave a type behind for the check after the loop.
  const Case cases[] = {
      {"typed list with wildcard",
       status(bus->Subscribe({EventType::Of<EventA>(), event::WildcardSubscription()})),
       "wildcard subscriptions must be started separately"},
      {"subscribe to no type", status(bus->Subscribe(none)),
       "subscribe called with non-pointer type"},
      {"no type in a list", status(bus->Subscribe({EventType::Of<EventA>(), none})),
       "subscribe called with non-pointer type"},
      {"wildcard emitter", status(bus->Emitter(event::WildcardSubscription())),
       "illegal emitter for wildcard subscription"},
      {"emitter of no type", status(bus->Emitter(none)), "emitter called with non-pointer type"},
      {"failing option", status(bus->Subscribe(EventType::Of<EventA>(), {BufSize(-1)})),
       "negative buffer size -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
  EXPECT_TRUE(bus->GetAllEventTypes().empty()) << "a refused list subscribed nothing";

  auto em = bus->Emitter(EventType::Of<EventA>());
  ASSERT_TRUE((*em)->Close().has_value());
  // Unlike a subscription, an emitter reports a second close as an error.
  auto again = (*em)->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "closed an emitter more than once");
  auto late = (*em)->Emit(EventA{1});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "emitter is closed");
}

// EXPECT_DEATH runs the statement in a child process and matches its standard error against a
// regular expression, hence the escaped parentheses.
TEST(EventBusDeathTest, EmitOfAnotherTypeStopsTheProgram) {
  auto bus = NewBus();
  auto em = bus->Emitter(EventType::Of<EventA>());
  EXPECT_DEATH((void)(*em)->Emit(EventB{1}),
               "Emit called with wrong type. expected: eventbus.\\(anonymous "
               "namespace\\).EventA, got: eventbus.\\(anonymous namespace\\).EventB");
}

// All emits come from one thread, so the order across both types is fixed and can be compared
// exactly.
TEST(EventBusTest, WildcardAndMultiTypeSubscriptions) {
  auto bus = NewBus();
  // Subscribed before either type is known to the bus, so it must also cover types that appear
  // later.
  auto all = bus->Subscribe(event::WildcardSubscription());
  auto both = bus->Subscribe({EventType::Of<EventA>(), EventType::Of<EventB>()});
  auto only_b = bus->Subscribe(EventType::Of<EventB>());
  auto em_a = bus->Emitter(EventType::Of<EventA>());
  auto em_b = bus->Emitter(EventType::Of<EventB>());
  ASSERT_TRUE(all.has_value() && both.has_value() && only_b.has_value());
  ASSERT_TRUE((*em_a)->Emit(EventA{1}).has_value());
  ASSERT_TRUE((*em_b)->Emit(EventB{2}).has_value());
  ASSERT_TRUE((*em_a)->Emit(EventA{3}).has_value());
  EXPECT_EQ(Drain(**all), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Drain(**both), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Drain(**only_b), (std::vector<int>{2}));

  auto types = bus->GetAllEventTypes();
  EXPECT_THAT(types,
              testing::UnorderedElementsAre(EventType::Of<EventA>(), EventType::Of<EventB>()))
      << "the wildcard is no event type";
  ASSERT_TRUE((*all)->Close().has_value());
  // With its subscriber closed, event 4 must not enter the wildcard queue, which was drained
  // above.
  ASSERT_TRUE((*em_a)->Emit(EventA{4}).has_value());
  EXPECT_TRUE(Drain(**all).empty());
}

// Capacity 1 exposes a double subscription: the replay would arrive twice, or Emit of event 2
// would find no room for its second copy and block the test.
TEST(EventBusTest, TypeNamedTwiceIsSubscribedOnce) {
  auto bus = NewBus();
  auto em = bus->Emitter(EventType::Of<EventA>(), {Stateful()});
  ASSERT_TRUE((*em)->Emit(EventA{1}).has_value());
  auto sub = bus->Subscribe({EventType::Of<EventA>(), EventType::Of<EventA>()}, {BufSize(1)});
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(Drain(**sub), (std::vector<int>{1}));
  ASSERT_TRUE((*em)->Emit(EventA{2}).has_value());
  EXPECT_EQ(Drain(**sub), (std::vector<int>{2}));
}

TEST(EventBusTest, DefaultSubscriberNameIsTheCallersFileAndLine) {
  auto bus = NewBus();
  // The Subscribe call must stay on the very next line, or the expected number is wrong.
  const int line = __LINE__ + 1;
  auto sub = bus->Subscribe(EventType::Of<EventA>());
  EXPECT_EQ((*sub)->Name(), "p2p-stack/p2p/host/eventbus/basic_test.cpp-L" + std::to_string(line));
}

// Many emitters and subscribers at once, with small queues so that emitters block often: every
// subscriber sees every event of its types exactly once, each emitter's events in order.
TEST(EventBusTest, ManyEmittersAndSubscribersLoseNothing) {
  // Even-numbered emitters send EventA and odd ones EventB, so each type gets two emitters and 2 *
  // 300 = 600 events; readers of both types expect 1200.
  constexpr int kEmitters = 4;
  constexpr int kEvents = 300;
  auto bus = NewBus({WithMetricsTracer(NewMetricsTracer())});
  struct Reader {
    std::unique_ptr<event::Subscription> sub;
    int expected = 0;
    // Events seen from each emitter, which is also the sequence number expected next from it.
    std::vector<int> per_emitter = std::vector<int>(kEmitters, 0);
    bool ordered = true;
  };
  std::vector<Reader> readers;
  auto add = [&](auto result, int expected) {
    ASSERT_TRUE(result.has_value());
    readers.push_back(Reader{.sub = std::move(*result), .expected = expected});
  };
  add(bus->Subscribe(EventType::Of<EventA>(), {BufSize(1)}), kEmitters / 2 * kEvents);
  add(bus->Subscribe(EventType::Of<EventB>(), {BufSize(3)}), kEmitters / 2 * kEvents);
  add(bus->Subscribe({EventType::Of<EventA>(), EventType::Of<EventB>()}, {BufSize(2)}),
      kEmitters * kEvents);
  add(bus->Subscribe(event::WildcardSubscription(), {BufSize(1)}), kEmitters * kEvents);

  std::vector<std::unique_ptr<base::Task>> tasks;
  // The tasks keep references to elements of readers, so the vector must not grow from here on.
  // All subscriptions exist before the first emitter starts, so no reader misses an early event.
  for (Reader& r : readers) {
    tasks.push_back(std::make_unique<base::Task>([&r](const base::Context&) {
      for (int i = 0; i < r.expected; ++i) {
        auto ev = r.sub->Out().Pop(base::Background());
        ASSERT_TRUE(ev.has_value());
        const int n = Number(*ev);
        // Undoes the numbering e * kEvents + i: 605 is event 5 of emitter 2, in order only if five
        // events of that emitter were seen before.
        const int emitter = n / kEvents;
        r.ordered = r.ordered && n % kEvents == r.per_emitter[emitter];
        ++r.per_emitter[emitter];
      }
    }));
  }
  for (int e = 0; e < kEmitters; ++e) {
    tasks.push_back(std::make_unique<base::Task>([&bus, e](const base::Context&) {
      const bool is_a = e % 2 == 0;
      auto em = bus->Emitter(is_a ? EventType::Of<EventA>() : EventType::Of<EventB>());
      ASSERT_TRUE(em.has_value());
      for (int i = 0; i < kEvents; ++i) {
        const int n = e * kEvents + i;
        ASSERT_TRUE((*em)->Emit(is_a ? event::Event(EventA{n}) : event::Event(EventB{n})));
      }
    }));
  }
  // A lost event leaves its reader waiting in Pop, which shows up here as a timeout.
  for (auto& task : tasks) ASSERT_TRUE(task->WaitFor(base::seconds(60)));
  for (const Reader& r : readers) {
    EXPECT_TRUE(r.ordered) << r.sub->Name();
    int total = 0;
    for (int count : r.per_emitter) total += count;
    EXPECT_EQ(total, r.expected) << r.sub->Name();
    // Each reader stopped at its expected count, so a surplus event would still be queued.
    EXPECT_FALSE(r.sub->Out().TryPop().has_value()) << "an event was delivered twice";
  }
}

}  // namespace
}  // namespace p2p::eventbus
