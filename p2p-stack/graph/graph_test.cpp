/*
 * Exercises App from the outside: entries that provide, supply or invoke go into App::New, and the
 * tests read the outcome through Err, Built, Start and Stop. Invocations run inside App::New, so
 * their side effects can be checked as soon as it returns, without a Start. Hooks that invocations
 * append run later, when Start and Stop walk them. The callbacks write to locals of the test by
 * reference, so those locals are declared before the app and outlive it.
 */
#include "p2p-stack/graph/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace p2p::graph {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

struct Shape {
  virtual ~Shape() = default;
  virtual int Sides() const = 0;
};
struct Square final : Shape {
  int Sides() const override { return 4; }
};

// Parts by type, by name, by group and as an interface; each built once, on demand, and shared.
TEST(GraphTest, ResolvesByTypeNameGroupAndInterfaceBuildingEachOnce) {
  // Two places ask for the counter, the second group member and the second invocation, so a count
  // of 1 proves that they share it.
  int counter_builds = 0;
  std::vector<std::string> order;
  auto app = App::New({
      Provide<std::shared_ptr<int>>([&](Resolver&) -> base::Result<std::shared_ptr<int>> {
        ++counter_builds;
        order.push_back("counter");
        return std::make_shared<int>(7);
      }),
      Supply<std::string>("alpha", Named("first")),
      Supply<std::string>("beta", Named("second")),
      Supply<int>(2, InGroup("members")),
      Provide<int>(
          [&](Resolver& r) -> base::Result<int> {
            // A member that depends on another part: 7 + 1 gives the 8 expected in the group. The
            // error is checked before the dereference and passed on, so a failed dependency keeps
            // its own message.
            auto c = r.Get<std::shared_ptr<int>>();
            if (!c) return std::unexpected(c.error());
            return **c + 1;
          },
          InGroup("members")),
      ProvideAs<Shape, Square>([](Resolver&) -> base::Result<std::shared_ptr<Square>> {
        return std::make_shared<Square>();
      }),
      Invoke([&](Resolver& r) -> base::Result<void> {
        order.push_back("invoke 1");
        auto members = r.Group<int>("members");
        if (!members) return std::unexpected(members.error());
        // Members come in the order of their entries, the supplied 2 before the constructed 8.
        EXPECT_THAT(*members, ElementsAre(2, 8));
        EXPECT_EQ(*r.Get<std::string>("second"), "beta");
        EXPECT_EQ((*r.Get<std::shared_ptr<Shape>>())->Sides(), 4);
        return {};
      }),
      Invoke([&](Resolver& r) -> base::Result<void> {
        order.push_back("invoke 2");
        auto c = r.Get<std::shared_ptr<int>>();
        if (!c) return std::unexpected(c.error());
        EXPECT_EQ(**c, 7);
        return {};
      }),
  });
  ASSERT_TRUE(app->Err().has_value()) << app->Err().error().Message();
  EXPECT_EQ(counter_builds, 1);
  // "counter" follows "invoke 1" because nothing needs the counter until the first invocation asks
  // for the group. The second invocation finds it built, so no second "counter" appears.
  EXPECT_THAT(order, ElementsAre("invoke 1", "counter", "invoke 2"));
  ASSERT_NE(app->Built<std::shared_ptr<int>>(), nullptr);
  // A name nobody provided gives a null pointer, not a failure.
  EXPECT_EQ(app->Built<std::string>("absent"), nullptr);
  EXPECT_TRUE(App::New({})->Start().has_value());
}

TEST(GraphTest, HooksStartInOrderAndStopInReverseOnce) {
  std::vector<std::string> events;
  // Makes an entry whose invocation appends one hook. The name and the flag are captured by value,
  // because the helper's parameters are gone when the hook runs.
  auto hook = [&](std::string name, bool with_start) {
    return Invoke([&events, name, with_start](Resolver& r) -> base::Result<void> {
      // Each stop fails on purpose, to show that a failure does not end the walk and which of the
      // failures is returned.
      Hook h{.OnStart = {}, .OnStop = [&events, name]() -> base::Result<void> {
               events.push_back("stop " + name);
               return std::unexpected(base::Error("stop " + name + " failed"));
             }};
      if (with_start) {
        h.OnStart = [&events, name]() -> base::Result<void> {
          events.push_back("start " + name);
          return {};
        };
      }
      r.lifecycle().Append(std::move(h));
      return {};
    });
  };
  // "b" has no OnStart: Start passes over it, but Stop must still run its OnStop.
  auto app = App::New({hook("a", true), hook("b", false), hook("c", true)});
  ASSERT_TRUE(app->Start().has_value());
  auto stopped = app->Stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), "stop c failed");  // the first failure; the rest still ran
  EXPECT_TRUE(app->Stop().has_value());                   // nothing left to stop
  EXPECT_THAT(events, ElementsAre("start a", "start c", "stop c", "stop b", "stop a"));
}

// A failing start stops the walk; Stop then releases every hook appended, started or not, so a
// half-started graph leaves nothing behind.
TEST(GraphTest, FailedStartLeavesStopToReleaseEveryHook) {
  std::vector<std::string> events;
  auto app = App::New({Invoke([&](Resolver& r) -> base::Result<void> {
    r.lifecycle().Append({.OnStart = [&]() -> base::Result<void> { return {}; },
                          .OnStop = [&]() -> base::Result<void> {
                            events.push_back("stop listener");
                            return {};
                          }});
    // This failure ends Start before the third hook, which is why "start host" is missing from the
    // expected events.
    r.lifecycle().Append({.OnStart = []() -> base::Result<void> {
                            return std::unexpected(base::Error("listen failed"));
                          },
                          .OnStop = [&]() -> base::Result<void> {
                            events.push_back("stop swarm");
                            return {};
                          }});
    // With OnStop left empty, this hook also checks that Stop accepts a hook that has nothing to
    // release.
    Hook host;  // starts only
    host.OnStart = [&]() -> base::Result<void> {
      events.push_back("start host");
      return {};
    };
    r.lifecycle().Append(std::move(host));
    return {};
  })});
  auto started = app->Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Message(), "listen failed");
  // The swarm hook is stopped although its own start failed, and before the listener, since Stop
  // goes backwards.
  ASSERT_TRUE(app->Stop().has_value());
  EXPECT_THAT(events, ElementsAre("stop swarm", "stop listener"));
}

TEST(GraphTest, BuildFailuresAreKeptAndReturnedByStart) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* error;
  };
  auto failing = Provide<int>(
      [](Resolver&) -> base::Result<int> { return std::unexpected(base::Error("no int")); });
  // Parts are built on demand, so without an invocation that asks for the int the failing
  // constructor and the cycle would go unnoticed.
  auto need_int = Invoke([](Resolver& r) -> base::Result<void> {
    auto v = r.Get<int>();
    if (!v) return std::unexpected(v.error());
    return {};
  });
  // Asks for the very type it is building, the shortest possible cycle.
  auto self = Provide<int>([](Resolver& r) -> base::Result<int> { return r.Get<int>(); });
  Case cases[] = {
      {"constructor fails", {failing, need_int}, "no int"},
      {"missing part", {need_int}, "missing type"},
      {"provided twice", {Supply<int>(1), Supply<int>(2)}, "already provided"},
      {"cycle", {self, need_int}, "cycle detected"},
      {"invocation fails",
       {Invoke([](Resolver&) -> base::Result<void> { return std::unexpected(base::Error("x")); })},
       "x"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> events;
    // The logger is the last entry, yet it must receive the failures of the entries before it.
    c.entries.push_back(WithLogger([&](std::string_view e) { events.emplace_back(e); }));
    auto app = App::New(std::move(c.entries));
    ASSERT_FALSE(app->Err().has_value());
    EXPECT_THAT(app->Err().error().Message(), HasSubstr(c.error));
    // Start must return the error kept from App::New, with the same text.
    auto started = app->Start();
    ASSERT_FALSE(started.has_value());
    EXPECT_THAT(started.error().Message(), HasSubstr(c.error));
    ASSERT_FALSE(events.empty());
    EXPECT_THAT(events.back(), HasSubstr("ERROR"));
  }
}

// A group nobody joined is an empty list, not a missing part.
TEST(GraphTest, EmptyGroupIsEmptyList) {
  auto app = App::New({Invoke([](Resolver& r) -> base::Result<void> {
    auto members = r.Group<int>("none");
    if (!members) return std::unexpected(members.error());
    EXPECT_TRUE(members->empty());
    return {};
  })});
  EXPECT_TRUE(app->Err().has_value());
}

}  // namespace
}  // namespace p2p::graph
