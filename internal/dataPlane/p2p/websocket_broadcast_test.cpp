#include "internal/dataPlane/p2p/websocket_broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/testing/eventually.h"
#include "internal/dataPlane/p2p/hole_punch_event.h"
#include "internal/dataPlane/p2p/testing/ws_loopback.h"

namespace zerla::p2p {
namespace {

using testing::WsClient;
using testing::WsListener;

bool HasClient(const WebSocketBroadcast& hub, const WebSocketBroadcast::Client& client) {
  for (const auto& c : hub.Clients()) {
    if (c == client) return true;
  }
  return false;
}

// The hub's loop on a task of its own; leaving the scope stops and joins it.
class RunningHub {
 public:
  explicit RunningHub(WebSocketBroadcast& hub)
      : task_([&hub, this](const base::Context& ctx) { hub.Run(ctx, wg_); }) {}
  ~RunningHub() {
    task_.Cancel();
    task_.Join();
    wg_.Wait();
  }

 private:
  base::WaitGroup wg_;
  base::Task task_;
};

std::unique_ptr<WsClient> Connect(WsListener& listener, testing::WsBuffers buffers = {}) {
  auto client = listener.Connect(buffers);
  EXPECT_TRUE(client.has_value()) << client.error().Message();
  return client ? std::move(*client) : nullptr;
}

TEST(HolePunchEventTest, CompactJsonInKeyOrderWithWholeSecondsAndZone) {
  const HolePunchEvent event{.PeerId = "12D3KooWPeer",
                             .Mechanism = "DPDT",
                             .EventType = "StartHolePunch",
                             .Msg = "Initiating hole punch with peer",
                             .TimeStamp = base::WallTime(std::chrono::seconds(1767621787)) +
                                          std::chrono::milliseconds(750)};
  struct Case {
    const char* tz;
    const char* timestamp;
  };
  const Case cases[] = {
      {"UTC", "2026-01-05T14:03:07Z"},
      {"EST5", "2026-01-05T09:03:07-05:00"},
      {"IST-5:30", "2026-01-05T19:33:07+05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(event.MarshalJSON(),
              std::string(R"({"peer_id":"12D3KooWPeer","mechanism":"DPDT",)"
                          R"("event_type":"StartHolePunch",)"
                          R"("msg":"Initiating hole punch with peer","timestamp":")") +
                  c.timestamp + "\"}");
  }
  unsetenv("TZ");
  tzset();
}

TEST(WebSocketBroadcastTest, ClientsReceiveSentEventsInKeyOrder) {
  base::ManualClock clock;  // nothing times out unless the test moves it
  WebSocketBroadcast hub(clock);
  WsListener listener;
  auto first = Connect(listener);
  auto second = Connect(listener);
  ASSERT_TRUE(first && second);
  RunningHub running(hub);
  hub.AddClient(first->server);
  hub.AddClient(second->server);

  hub.Send("12D3KooWPeer", "Failed to dial peer", "HolePunchAttempt", "CRAT");
  const std::regex expected(
      R"(\{"peer_id":"12D3KooWPeer","mechanism":"CRAT","event_type":"HolePunchAttempt",)"
      R"re("msg":"Failed to dial peer","timestamp":)re"
      R"re("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"\})re");
  for (WsClient* client : {first.get(), second.get()}) {
    auto got = client->Read();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::regex_match(*got, expected)) << *got;
  }
}

TEST(WebSocketBroadcastTest, SendWithoutRunningHubGivesUpAfter100msAndLosesTheEvent) {
  base::ManualClock clock;
  WebSocketBroadcast hub(clock);
  WsListener listener;
  auto client = Connect(listener);
  ASSERT_TRUE(client);
  hub.AddClient(client->server);
  {
    base::Task send([&](const base::Context&) { hub.Send("p", "lost", "StartHolePunch", "DPDT"); });
    ASSERT_TRUE(clock.AwaitTimers(1, base::seconds(10)));
    clock.Advance(base::milliseconds(99));
    EXPECT_FALSE(send.IsFinished());
    clock.Advance(base::milliseconds(1));
    ASSERT_TRUE(send.WaitFor(base::seconds(10))) << "Send still waiting after 100 ms";
  }
  RunningHub running(hub);
  hub.Send("p", "kept", "StartHolePunch", "DPDT");
  auto got = client->Read();
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find(R"("msg":"kept")"), std::string::npos) << *got;
}

TEST(WebSocketBroadcastTest, GoneClientIsDroppedAtNextBroadcastWhileOthersReceiveIt) {
  base::ManualClock clock;
  WebSocketBroadcast hub(clock);
  WsListener listener;
  auto gone = Connect(listener);
  auto staying = Connect(listener);
  ASSERT_TRUE(gone && staying);
  RunningHub running(hub);
  // Registered without a handler, so only the broadcast can notice it left.
  hub.AddClient(gone->server);
  hub.AddClient(staying->server);
  gone->Drop();
  ASSERT_TRUE(base::testing::Eventually([&] { return gone->server->IsClosed(); }));
  ASSERT_TRUE(HasClient(hub, gone->server));

  hub.Send("p", "after", "EndHolePunch", "");
  auto got = staying->Read();
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find(R"("msg":"after")"), std::string::npos);
  // The clients are written one after the other, in no fixed order.
  EXPECT_TRUE(base::testing::Eventually([&] { return !HasClient(hub, gone->server); }));
  EXPECT_TRUE(HasClient(hub, staying->server));
}

TEST(WebSocketBroadcastTest, ClientThatNeverReadsIsDroppedOneSecondAfterItsBufferFills) {
  base::ManualClock clock;
  WebSocketBroadcast hub(clock);
  WsListener listener;
  auto stalled = Connect(listener, {.client_receive = 4096, .server_send = 4096});
  auto reader = Connect(listener);
  ASSERT_TRUE(stalled && reader);
  RunningHub running(hub);
  hub.AddClient(stalled->server);
  hub.AddClient(reader->server);

  // The reader takes everything on a task of its own until it sees the last message.
  std::atomic<bool> saw_last{false};
  base::Task read([&](const base::Context& ctx) {
    while (!ctx.IsDone()) {
      auto got = reader->Read();
      if (!got) return;
      if (*got == "last") {
        saw_last = true;
        return;
      }
    }
  });
  std::atomic<int> pushed{0};
  base::Task push([&](const base::Context& ctx) {
    const std::string filler(4096, 'x');
    while (hub.Broadcast.Push(ctx, filler)) ++pushed;
  });
  // The clock stands still until the hub is stuck: no message taken for a while, one write
  // pending. That write began at the current instant, so 999 ms do not drop its client and the
  // next 1 ms does; no other write can be pending meanwhile.
  int last = -1;
  int still = 0;
  ASSERT_TRUE(base::testing::Eventually([&] {
    const int now = pushed;
    still = now == last && clock.PendingTimers() == 1 ? still + 1 : 0;
    last = now;
    return still >= 200;
  }));
  clock.Advance(base::milliseconds(999));
  EXPECT_TRUE(HasClient(hub, stalled->server)) << "dropped before 1 s";
  clock.Advance(base::milliseconds(1));
  ASSERT_TRUE(base::testing::Eventually([&] { return !HasClient(hub, stalled->server); }));
  EXPECT_TRUE(stalled->server->IsClosed());
  push.Cancel();
  push.Join();

  ASSERT_TRUE(hub.Broadcast.Push(base::Background(), "last"));
  ASSERT_TRUE(read.WaitFor(base::seconds(10)));
  EXPECT_TRUE(saw_last);
  EXPECT_TRUE(HasClient(hub, reader->server));
}

TEST(WebSocketBroadcastTest, RegisteringWhileStoppedTakesEffectAtOnceAndLasts) {
  base::ManualClock clock;
  WebSocketBroadcast hub(clock);
  WsListener listener;
  auto kept = Connect(listener);
  auto removed = Connect(listener);
  ASSERT_TRUE(kept && removed);
  {
    base::Task handler([&](const base::Context&) {
      hub.AddClient(kept->server);
      hub.AddClient(removed->server);
      hub.RemoveClient(removed->server);
    });
    ASSERT_TRUE(handler.WaitFor(base::seconds(10))) << "a handler blocked on a stopped hub";
  }
  EXPECT_TRUE(HasClient(hub, kept->server));
  EXPECT_FALSE(HasClient(hub, removed->server));

  // Stopped again after a run: the next Run still has the client.
  { RunningHub running(hub); }
  ASSERT_TRUE(HasClient(hub, kept->server));
  RunningHub running(hub);
  hub.Send("p", "still here", "StartHolePunch", "DPDT");
  auto got = kept->Read();
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find(R"("msg":"still here")"), std::string::npos);
}

TEST(WebSocketBroadcastTest, SubscribeHandlerLeavesTheHubWhenItsClientGoes) {
  base::ManualClock clock;
  WebSocketBroadcast hub(clock);
  WsListener listener;
  auto client = Connect(listener);
  ASSERT_TRUE(client);
  RunningHub running(hub);
  base::Task handler([&](const base::Context& ctx) { Subscribe(hub, client->server, ctx); });
  ASSERT_TRUE(base::testing::Eventually([&] { return HasClient(hub, client->server); }));
  hub.Send("p", "hello", "StartHolePunch", "DPDT");
  ASSERT_TRUE(client->Read().has_value());
  client->Drop();
  ASSERT_TRUE(handler.WaitFor(base::seconds(10)));
  // The hub removes it just after taking it from Unregister.
  EXPECT_TRUE(base::testing::Eventually([&] { return !HasClient(hub, client->server); }));
  EXPECT_TRUE(client->server->IsClosed());
}

}  // namespace
}  // namespace zerla::p2p
