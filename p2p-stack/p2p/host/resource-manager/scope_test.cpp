/*
 * Checks the accounting of resourceScope from outside: charge or release, then compare Stat, the
 * error text and the error type. The cases run from one scope alone, through edges that refuse and
 * spans that charge an owner, to releases of more than is held. Each test builds its own scopes,
 * so no counters carry over from one test to the next.
 */
#include "p2p-stack/p2p/host/resource-manager/scope.h"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/host/resource-manager/errors.h"

namespace p2p::resource_manager {
namespace {

using network::Direction;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Each call wraps the limit in an object of its own, so scopes built from equal limits share
// nothing. Edges are passed in at construction, so a test has to build the constraining scopes
// before the child.
std::shared_ptr<resourceScope> Scope(BaseLimit limit, resourceScope::Edges edges = {},
                                     std::string name = "s") {
  return std::make_shared<resourceScope>(std::make_shared<BaseLimit>(limit), std::move(edges),
                                         std::move(name), nullptr, metrics());
}

// Leaves zero limits for streams, connections and descriptors, for tests that reserve memory
// alone.
BaseLimit Memory(int64_t bytes) { return BaseLimit(0, 0, 0, 0, 0, 0, 0, bytes); }

TEST(ResourceScopeTest, MemoryRule) {
  struct Case {
    const char* name;
    int64_t limit;
    int64_t held;  // reserved at priority 255 first
    int64_t size;
    uint8_t prio;
    bool ok;
  };
  // The threshold these cases pin down is limit * (priority + 1) / 256, and held plus size may
  // reach it but not pass it. For a limit of 256, priority 0 allows 1 byte, priority 152 allows
  // 153 and priority 255 the full 256. Zero bytes are checked too: at priority 0 they pass with 1
  // byte held and fail with 100. With a limit of kMax - 1, multiplying by 256 does not fit in 64
  // bits, so those rows catch a plain 64-bit product.
  const Case cases[] = {
      {"priority 0 takes one byte of 256", 256, 0, 1, 0, true},
      {"priority 0 refuses two bytes", 256, 0, 2, 0, false},
      {"priority 255 fills the limit", 256, 0, 256, 255, true},
      {"priority 255 refuses one more", 256, 0, 257, 255, false},
      {"priority 152 up to 153/256", 256, 0, 153, 152, true},
      {"the largest limit is never checked", kMax, 0, kMax, 0, true},
      {"near the top, priority 255 does not overflow", kMax - 1, 0, kMax - 1, 255, true},
      {"near the top, the sum overflows", kMax - 1, kMax - 1, kMax - 1, 255, false},
      {"zero bytes within the threshold", 256, 1, 0, 0, true},
      {"zero bytes above a low threshold", 256, 100, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Scope(Memory(c.limit));
    // Priority 255 can fill the limit, so this setup passes even where held equals it, as with
    // kMax - 1.
    ASSERT_TRUE(s->ReserveMemory(c.held, 255).has_value());
    base::Result<void> got = s->ReserveMemory(c.size, c.prio);
    EXPECT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(s->Stat().Memory, c.held + (c.ok ? c.size : 0));
    if (!c.ok) {
      const auto* e = got.error().As<ErrMemoryLimitExceeded>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->current, c.held);
      EXPECT_EQ(e->attempted, c.size);
      EXPECT_EQ(e->priority, c.prio);
      EXPECT_TRUE(got.error().Is(network::ErrResourceLimitExceeded));
      EXPECT_TRUE(got.error().IsTemporary());
      EXPECT_EQ(got.error().Message(), "s: resource limit exceeded");
    }
  }
  auto s = Scope(Memory(kMax));
  base::Result<void> negative = s->ReserveMemory(-1, 255);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().Message(), "s: can't reserve negative memory. rsvp=-1");
}

TEST(ResourceScopeTest, StreamAndConnRules) {
  // The arguments run streams in total, inbound and outbound, the same for connections, then
  // descriptors and memory: here 3 streams with 1 in and 2 out, 2 connections with 1 each way, and
  // 1 descriptor.
  auto s = Scope(BaseLimit(3, 1, 2, 2, 1, 1, 1, 0));
  ASSERT_TRUE(s->AddStream(Direction::DirOutbound).has_value());
  ASSERT_TRUE(s->AddStream(Direction::DirUnknown).has_value()) << "reaching the limit passes";
  base::Result<void> out = s->AddStream(Direction::DirUnknown);
  ASSERT_FALSE(out.has_value()) << "Unknown counts as outbound";
  EXPECT_EQ(out.error().Message(), "s: cannot reserve outbound stream: resource limit exceeded");
  ASSERT_TRUE(s->AddStream(Direction::DirInbound).has_value());
  EXPECT_EQ(s->Stat().NumStreamsOutbound, 2);
  EXPECT_EQ(s->Stat().NumStreamsInbound, 1);

  // Each direction has room for one stream, but the total is 1 as well, so an outbound stream
  // after an inbound one fails on the total and the message names no direction.
  auto total = Scope(BaseLimit(1, 1, 1, 0, 0, 0, 0, 0));
  ASSERT_TRUE(total->AddStream(Direction::DirInbound).has_value());
  base::Result<void> t = total->AddStream(Direction::DirOutbound);
  ASSERT_FALSE(t.has_value());
  const auto* e = t.error().As<ErrStreamOrConnLimitExceeded>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->current, 1);
  EXPECT_EQ(e->attempted, 1);
  EXPECT_EQ(e->limit, 1);
  EXPECT_EQ(t.error().Message(), "s: cannot reserve stream: resource limit exceeded");

  // This takes the single descriptor. The outbound connection after it fits both the total of 2
  // and its own direction, so the descriptor is what refuses it.
  ASSERT_TRUE(s->AddConn(Direction::DirInbound, true).has_value());
  base::Result<void> fd = s->AddConn(Direction::DirOutbound, true);
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().Message(), "s: cannot reserve file descriptor: resource limit exceeded");
  EXPECT_EQ(s->Stat().NumConnsOutbound, 0) << "a refusal counts nothing";
}

TEST(ResourceScopeTest, EdgeRefusalRollsBackAndNamesBothScopes) {
  // The order of the edges matters: roomy comes first and accepts 100 bytes, then tight, with a
  // limit of 10, refuses, so roomy must be undone. The outbound limit of 0 in tight does the same
  // for streams.
  auto roomy = Scope(BaseLimit(10, 10, 10, 10, 10, 10, 10, 1000), {}, "roomy");
  auto tight = Scope(BaseLimit(10, 10, 0, 10, 10, 10, 10, 10), {}, "tight");
  auto child = Scope(BaseLimit(10, 10, 10, 10, 10, 10, 10, 1000), {roomy, tight}, "child");
  log::testing::LogCapture logs;

  base::Result<void> mem = child->ReserveMemory(100, 255);
  ASSERT_FALSE(mem.has_value());
  // The child's name comes before the edge's, and As still finds the typed error under both
  // wrappings.
  EXPECT_EQ(mem.error().Message(), "child: tight: resource limit exceeded");
  EXPECT_NE(mem.error().As<ErrMemoryLimitExceeded>(), nullptr);
  base::Result<void> stream = child->AddStream(Direction::DirOutbound);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().Message(),
            "child: tight: cannot reserve outbound stream: resource limit exceeded");
  EXPECT_NE(stream.error().As<ErrStreamOrConnLimitExceeded>(), nullptr);
  for (const auto& s : {roomy, tight, child}) {
    SCOPED_TRACE(s->ScopeName());
    EXPECT_EQ(s->Stat().Memory, 0);
    EXPECT_EQ(s->Stat().NumStreamsOutbound, 0);
  }
  bool edge_logged = false;
  for (const log::Entry& entry : logs.Entries()) {
    if (entry.message != "blocked memory reservation from constraining edge") continue;
    edge_logged = true;
    std::vector<std::string> keys;
    for (const auto& [k, v] : entry.fields) keys.push_back(k);
    EXPECT_THAT(keys, testing::ElementsAre("scope", "edge", "current", "attempted", "priority",
                                           "limit", "stat", "error"));
  }
  EXPECT_TRUE(edge_logged);
}

TEST(ResourceScopeTest, SpanChargesOwnerAndEdgesAndGivesBackOnDone) {
  auto system = Scope(Memory(1000), {}, "system");
  auto owner = Scope(Memory(1000), {system}, "peer:x");
  auto span = owner->BeginSpan();
  ASSERT_TRUE(span.has_value());
  // BeginSpan returns the interface, which is a virtual base of resourceScope, so static_cast
  // could not go down from it.
  auto* s = dynamic_cast<resourceScope*>(span->get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ScopeName(), "peer:x.span-1");
  ASSERT_TRUE((*span)->ReserveMemory(300, 255).has_value());
  EXPECT_EQ(owner->Stat().Memory, 300);
  EXPECT_EQ(system->Stat().Memory, 300);
  EXPECT_FALSE(owner->IsUnused()) << "the span holds a reference";
  (*span)->Done();
  EXPECT_EQ(owner->Stat().Memory, 0);
  EXPECT_EQ(system->Stat().Memory, 0);
  EXPECT_TRUE(owner->IsUnused());
  base::Result<void> closed = (*span)->ReserveMemory(1, 255);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "peer:x.span-1: resource scope closed");
  EXPECT_TRUE(owner->BeginSpan().has_value());
  // The call before took number 2 and its span was dropped; the number is not used again.
  EXPECT_EQ(dynamic_cast<resourceScope*>(owner->BeginSpan()->get())->ScopeName(), "peer:x.span-3");
}

TEST(ResourceScopeTest, ForChildBookingIsAllOrNothing) {
  // One connection is allowed in total and one each way, so an outbound connection after an
  // inbound one fails on the total.
  auto s = Scope(BaseLimit(10, 10, 10, 1, 1, 1, 1, 100));
  ASSERT_TRUE(
      s->ReserveForChild({.NumStreamsInbound = 2, .NumConnsInbound = 1, .Memory = 50}).has_value());
  // Memory and streams fit, the second connection does not: nothing of it stays.
  ASSERT_FALSE(s->ReserveForChild({.NumStreamsInbound = 1, .NumConnsOutbound = 1, .Memory = 10})
                   .has_value());
  EXPECT_EQ(s->Stat().Memory, 50);
  EXPECT_EQ(s->Stat().NumStreamsInbound, 2);
  EXPECT_EQ(s->Stat().NumConnsOutbound, 0);
  s->ReleaseForChild({.NumStreamsInbound = 2, .NumConnsInbound = 1, .Memory = 50});
  EXPECT_EQ(s->Stat().Memory, 0);
  EXPECT_EQ(s->Stat().NumConnsInbound, 0);
}

TEST(ResourceScopeTest, OverReleaseClampsAndLogs) {
  auto s = Scope(BaseLimit(10, 10, 10, 10, 10, 10, 10, 100));
  ASSERT_TRUE(s->AddStream(Direction::DirInbound).has_value());
  ASSERT_TRUE(s->ReserveMemory(10, 255).has_value());
  log::testing::LogCapture logs;
  // Releasing 3 of 1 would give -2; the counter stops at 0 and the mistake is logged.
  s->ReleaseForChild({.NumStreamsInbound = 3});
  EXPECT_EQ(s->Stat().NumStreamsInbound, 0);
  EXPECT_TRUE(logs.Contains("BUG: too many inbound streams released"));
  s->RemoveStreamForChild(Direction::DirOutbound);
  EXPECT_TRUE(logs.Contains("BUG: too many outbound streams released"));
  EXPECT_TRUE(s->IsUnused()) << "memory alone does not keep a scope in use";
  EXPECT_EQ(s->Stat().Memory, 10);
}

}  // namespace
}  // namespace p2p::resource_manager
