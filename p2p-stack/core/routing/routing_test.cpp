/*
 * Tests that options stop at the first error and are copied by value, and that query events reach
 * only a queue registered in the context. The publishing calls have no concurrent reader, so each
 * must return by itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "p2p-stack/core/routing/options.h"
#include "p2p-stack/core/routing/query.h"

namespace p2p::routing {
namespace {

TEST(RoutingOptionsTest, ApplyStopsAtFirstFailureAndToOptionCopies) {
  Options opts;
  int ran = 0;
  const Option set_offline = [&](Options& o) -> base::Result<void> {
    ++ran;
    o.Offline = true;
    return {};
  };
  const Option fail = [&](Options&) -> base::Result<void> {
    ++ran;
    return std::unexpected(base::Error("bad option"));
  };
  auto applied = opts.Apply({set_offline, fail, set_offline});
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().Message(), "bad option");
  // The third option never ran: the two calls are the success and the failure.
  EXPECT_EQ(ran, 2);

  opts.Expired = true;
  opts.Other["k"] = 1;
  Options target;
  ASSERT_TRUE(target.Apply({opts.ToOption()}).has_value());
  // Offline is true because the first option changed `opts` before the second one failed, and
  // ToOption carried that over.
  EXPECT_TRUE(target.Expired && target.Offline);
  opts.Other["k"] = 2;
  EXPECT_EQ(std::any_cast<int>(target.Other.at("k")), 1) << "Other is a copy";
}

TEST(RoutingQueryEventsTest, PublishedOnlyToARegisteredQueue) {
  PublishQueryEvent(base::Background(), QueryEvent{});  // nothing registered: no effect

  auto [parent, cancel] = base::WithCancel(base::Background());
  // With room for one event, the first publish returns without a reader; once that event is
  // popped, one more publish fills the queue again.
  auto [ctx, events] = RegisterForQueryEvents(parent, 1);
  PublishQueryEvent(ctx, QueryEvent{.Type = 3, .Extra = "first"});
  auto got = events->TryPop();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Extra, "first");

  // Once the registering context ends, a sender to the full queue gives up instead of waiting.
  PublishQueryEvent(ctx, QueryEvent{.Extra = "fills"});
  cancel();
  PublishQueryEvent(ctx, QueryEvent{.Extra = "dropped"});
  EXPECT_TRUE(events->IsClosed());
}

}  // namespace
}  // namespace p2p::routing
