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

// Whether the client's next message is an event with the text `msg`.
::testing::AssertionResult Receives(WsClient& client, const std::string& msg) {
  auto got = client.Read();
  if (!got) return ::testing::AssertionFailure() << "nothing received";
  if (got->find("\"msg\":\"" + msg + "\"") == std::string::npos) {
    return ::testing::AssertionFailure() << "received " << *got;
  }
  return ::testing::AssertionSuccess();
}

// A hub on a clock that moves only when the test moves it, so nothing times out by itself, and
// a loopback listener for its clients.
class WebSocketBroadcastTest : public ::testing::Test {
 protected:
  // A client, registered on the hub unless `add` is false.
  std::unique_ptr<WsClient> Client(bool add = true, testing::WsBuffers buffers = {}) {
    auto client = Connect(listener_, buffers);
    if (client && add) hub_.AddClient(client->server);
    return client;
  }

  base::ManualClock clock_;
  WebSocketBroadcast hub_{clock_};
  WsListener listener_;
};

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

TEST_F(WebSocketBroadcastTest, ClientsReceiveSentEventsInKeyOrder) {
  auto first = Client();
  auto second = Client();
  ASSERT_TRUE(first && second);
  RunningHub running(hub_);

  hub_.Send("12D3KooWPeer", "Failed to dial peer", "HolePunchAttempt", "CRAT");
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

TEST_F(WebSocketBroadcastTest, SendWithoutRunningHubGivesUpAfter100msAndLosesTheEvent) {
  auto client = Client();
  ASSERT_TRUE(client);
  {
    base::Task send(
        [&](const base::Context&) { hub_.Send("p", "lost", "StartHolePunch", "DPDT"); });
    ASSERT_TRUE(clock_.AwaitTimers(1, base::seconds(10)));
    clock_.Advance(base::milliseconds(99));
    EXPECT_FALSE(send.IsFinished());
    clock_.Advance(base::milliseconds(1));
    ASSERT_TRUE(send.WaitFor(base::seconds(10))) << "Send still waiting after 100 ms";
  }
  RunningHub running(hub_);
  hub_.Send("p", "kept", "StartHolePunch", "DPDT");
  EXPECT_TRUE(Receives(*client, "kept"));
}

TEST_F(WebSocketBroadcastTest, GoneClientIsDroppedAtNextBroadcastWhileOthersReceiveIt) {
  // Registered without a handler, so only the broadcast can notice it left.
  auto gone = Client();
  auto staying = Client();
  ASSERT_TRUE(gone && staying);
  RunningHub running(hub_);
  gone->Drop();
  ASSERT_TRUE(base::testing::Eventually([&] { return gone->server->IsClosed(); }));
  ASSERT_TRUE(HasClient(hub_, gone->server));

  hub_.Send("p", "after", "EndHolePunch", "");
  EXPECT_TRUE(Receives(*staying, "after"));
  // The clients are written one after the other, in no fixed order.
  EXPECT_TRUE(base::testing::Eventually([&] { return !HasClient(hub_, gone->server); }));
  EXPECT_TRUE(HasClient(hub_, staying->server));
}

TEST_F(WebSocketBroadcastTest, ClientThatNeverReadsIsDroppedOneSecondAfterItsBufferFills) {
  auto stalled = Client(true, {.client_receive = 4096, .server_send = 4096});
  auto reader = Client();
  ASSERT_TRUE(stalled && reader);
  RunningHub running(hub_);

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
    while (hub_.Broadcast.Push(ctx, filler)) ++pushed;
  });
  // The clock stands still until the hub is stuck: no message taken for a while, one write
  // pending. That write began at the current instant, so 999 ms do not drop its client and the
  // next 1 ms does; no other write can be pending meanwhile.
  int last = -1;
  int still = 0;
  ASSERT_TRUE(base::testing::Eventually([&] {
    const int now = pushed;
    still = now == last && clock_.PendingTimers() == 1 ? still + 1 : 0;
    last = now;
    return still >= 200;
  }));
  clock_.Advance(base::milliseconds(999));
  EXPECT_TRUE(HasClient(hub_, stalled->server)) << "dropped before 1 s";
  clock_.Advance(base::milliseconds(1));
  ASSERT_TRUE(base::testing::Eventually([&] { return !HasClient(hub_, stalled->server); }));
  EXPECT_TRUE(stalled->server->IsClosed());
  push.Cancel();
  push.Join();

  ASSERT_TRUE(hub_.Broadcast.Push(base::Background(), "last"));
  ASSERT_TRUE(read.WaitFor(base::seconds(10)));
  EXPECT_TRUE(saw_last);
  EXPECT_TRUE(HasClient(hub_, reader->server));
}

TEST_F(WebSocketBroadcastTest, RegisteringWhileStoppedTakesEffectAtOnceAndLasts) {
  auto kept = Client(false);
  auto removed = Client(false);
  ASSERT_TRUE(kept && removed);
  {
    base::Task handler([&](const base::Context&) {
      hub_.AddClient(kept->server);
      hub_.AddClient(removed->server);
      hub_.RemoveClient(removed->server);
    });
    ASSERT_TRUE(handler.WaitFor(base::seconds(10))) << "a handler blocked on a stopped hub";
  }
  EXPECT_TRUE(HasClient(hub_, kept->server));
  EXPECT_FALSE(HasClient(hub_, removed->server));

  // Stopped again after a run: the next Run still has the client.
  { RunningHub running(hub_); }
  ASSERT_TRUE(HasClient(hub_, kept->server));
  RunningHub running(hub_);
  hub_.Send("p", "still here", "StartHolePunch", "DPDT");
  EXPECT_TRUE(Receives(*kept, "still here"));
}

TEST_F(WebSocketBroadcastTest, ClientsBeyondTheLimitAreClosedAndCounted) {
  WebSocketBroadcast hub(clock_, /*max_clients=*/2);
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(Client(false));
    ASSERT_TRUE(clients.back());
  }
  hub.AddClient(clients[0]->server);
  hub.AddClient(clients[1]->server);
  hub.AddClient(clients[0]->server);  // already there: no refusal
  hub.AddClient(clients[2]->server);  // while stopped
  EXPECT_TRUE(clients[2]->server->IsClosed());
  {
    RunningHub running(hub);
    hub.AddClient(clients[3]->server);  // while running
    EXPECT_TRUE(base::testing::Eventually([&] { return clients[3]->server->IsClosed(); }));
  }
  EXPECT_EQ(hub.RefusedClients(), 2u);
  EXPECT_EQ(hub.Clients().size(), 2u);
  EXPECT_FALSE(clients[0]->server->IsClosed());
  // A place that frees up can be taken again.
  hub.RemoveClient(clients[1]->server);
  auto late = Client(false);
  ASSERT_TRUE(late);
  hub.AddClient(late->server);
  EXPECT_TRUE(HasClient(hub, late->server));
}

TEST_F(WebSocketBroadcastTest, SubscribeHandlerLeavesTheHubWhenItsClientGoes) {
  auto client = Client(false);
  ASSERT_TRUE(client);
  RunningHub running(hub_);
  base::Task handler([&](const base::Context& ctx) { Subscribe(hub_, client->server, ctx); });
  ASSERT_TRUE(base::testing::Eventually([&] { return HasClient(hub_, client->server); }));
  hub_.Send("p", "hello", "StartHolePunch", "DPDT");
  EXPECT_TRUE(Receives(*client, "hello"));
  client->Drop();
  ASSERT_TRUE(handler.WaitFor(base::seconds(10)));
  // The hub removes it just after taking it from Unregister.
  EXPECT_TRUE(base::testing::Eventually([&] { return !HasClient(hub_, client->server); }));
  EXPECT_TRUE(client->server->IsClosed());
}

}  // namespace
}  // namespace zerla::p2p
