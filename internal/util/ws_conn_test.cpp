/*
 * Drives the server side of a WebSocket connection with a real client over a loopback listener.
 * Client makes the connected pair, whose server member is the WebSocketConn under test; the tests
 * then send or read on the client's stream and check what Read, WriteText and WriteBinary give on
 * the server. Between them they cover a full queue, the size bound, binary writes, and the ways a
 * Read ends without a message.
 */
#include "internal/util/ws_conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "internal/dataPlane/p2p/testing/ws_loopback.h"

namespace zerla::util {
namespace {

namespace asio = boost::asio;
using p2p::testing::WsBuffers;
using p2p::testing::WsListener;

constexpr base::Duration kWriteLimit = base::seconds(10);

// Returns null after a failed connect, so each test asserts the pointer before using it.
std::unique_ptr<p2p::testing::WsClient> Client(WsListener& listener, WebSocketOptions options) {
  auto client = listener.Connect(WsBuffers{.server_options = options});
  EXPECT_TRUE(client.has_value()) << client.error().Message();
  return client ? std::move(*client) : nullptr;
}

// A failed ASSERT here leaves only this helper; the calling test is marked failed but runs on.
void Send(p2p::testing::WsClient& client, const std::string& data, bool binary) {
  client.ws.binary(binary);
  boost::system::error_code ec;
  client.ws.write(asio::buffer(data), ec);
  ASSERT_FALSE(ec) << ec.message();
}

TEST(WebSocketConnTest, ReadsTextAndBinaryInOrderWithoutLosingAnyBehindAFullQueue) {
  WsListener listener;
  auto client = Client(listener, {.max_message = 64, .queued_messages = 2});
  ASSERT_TRUE(client);
  // More than the queue holds, sent before the server takes any: reading pauses, nothing drops.
  const std::vector<std::pair<std::string, bool>> sent = {{"ls -l\r", false},
                                                          {std::string("\x00\x01\xff", 3), true},
                                                          {"{\"cols\":80}", false},
                                                          {std::string(64, 'x'), true},
                                                          {"last", false}};
  // With room for two, the third message is parked and the rest wait unread until Read posts
  // Resume. The 64-byte message sits exactly at max_message and must still pass.
  for (const auto& [data, binary] : sent) Send(*client, data, binary);
  for (const auto& [data, binary] : sent) {
    auto got = client->server->Read(base::Background());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->data, data);
    EXPECT_EQ(got->binary, binary);
  }
  // The client goes: a blocked Read learns it.
  client->Drop();
  // The background context never ends, so only the closed event can wake this Read.
  auto after = client->server->Read(base::Background());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "websocket connection closed");
}

TEST(WebSocketConnTest, AMessageOverTheBoundClosesTheConnection) {
  WsListener listener;
  auto client = Client(listener, {.max_message = 16, .queued_messages = 4});
  ASSERT_TRUE(client);
  Send(*client, "small", false);
  // One byte over the bound of 16.
  Send(*client, std::string(17, 'y'), true);
  // The server answers with a close frame (message too big).
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  client->ws.read(buffer, ec);
  EXPECT_EQ(ec, boost::beast::websocket::error::closed);
  EXPECT_EQ(client->ws.reason().code, boost::beast::websocket::close_code::too_big);
  auto first = client->server->Read(base::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->data, "small") << "what came before the refused message is kept";
  // This Read returns only once the connection has closed, so the IsClosed check after it cannot
  // run too early.
  EXPECT_FALSE(client->server->Read(base::Background()).has_value());
  EXPECT_TRUE(client->server->IsClosed());
}

TEST(WebSocketConnTest, WritesBinaryMessages) {
  WsListener listener;
  auto client = Client(listener, {});
  ASSERT_TRUE(client);
  // The length is explicit because the bytes include a zero, where a plain C string would end
  // after four.
  const std::string bytes("\x1b[0m\x00\x7f", 6);
  ASSERT_TRUE(client->server->WriteBinary(bytes, base::RealClock(), kWriteLimit));
  // WriteBinary returned after its write had finished, so this one does not meet a write in
  // flight.
  ASSERT_TRUE(client->server->WriteText("text", base::RealClock(), kWriteLimit));
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  client->ws.read(buffer, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(client->ws.got_binary());
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), bytes);
  EXPECT_EQ(client->Read(), "text");
}

TEST(WebSocketConnTest, ReadEndsWithItsContextAndNeedsAQueue) {
  WsListener listener;
  auto reading = Client(listener, {.max_message = 16, .queued_messages = 1});
  ASSERT_TRUE(reading);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<WebSocketMessage> got = std::unexpected(base::Error("not run"));
  {
    // The cancel may come before or during the Read; both must end it with the cancel's cause.
    base::Task task([&](const base::Context&) { got = reading->server->Read(ctx); });
    cancel(base::Error("terminal closed"));
    // Wait for the task before looking at got, which it writes from its own thread.
    ASSERT_TRUE(task.WaitFor(base::seconds(10)));
  }
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "terminal closed");

  auto feed = Client(listener, {});
  ASSERT_TRUE(feed);
  // Without a queue Read fails at once instead of waiting for a message that would be dropped.
  auto none = feed->server->Read(base::Background());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "websocket messages are not kept");
}

}  // namespace
}  // namespace zerla::util
