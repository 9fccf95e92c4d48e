// 0-RTT requests of the HTTP/3 client connection over loopback QUIC: the client's socket holds
// back everything the server sends until the test lets it through, so the handshake cannot
// complete while the test looks at what already arrived.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/testing/eventually.h"
#include "quic/http3/client.h"
#include "quic/http3/testing/quic_pair.h"
#include "quic/http3/testing/scripted_frames.h"
#include "quic/internal/handshake/testing/tls_test_config.h"
#include "quic/transport.h"
#include "quic/udp_socket.h"

namespace quic::http3 {
namespace {

using testing::Fields;
using testing::headersFrameOf;
using testing::kWatchdog;
using testing::readHeaderFields;
using testing::WatchdogContext;

// A socket whose reads wait until it is opened (or closed).
class gatedConn final : public PacketConn {
 public:
  explicit gatedConn(std::shared_ptr<PacketConn> inner) : inner_(std::move(inner)) {}
  void Open() { open_.Fire(); }

  base::Result<void> Close() override {
    // The gate opens first, so that a reader held in ReadFrom gets away and does not sit out the
    // watchdog time.
    open_.Fire();
    return inner_->Close();
  }
  base::Endpoint LocalAddr() const override { return inner_->LocalAddr(); }
  base::Result<size_t> ReadFrom(std::span<uint8_t> buf, base::Endpoint& from) override {
    // The datagram is taken from the socket first and then held back. Errors, such as a passed
    // read deadline, return at once. The wait is bounded, so a test that never opens the gate does
    // not hang here for good.
    auto n = inner_->ReadFrom(buf, from);
    if (n) (void)open_.WaitFor(kWatchdog);
    return n;
  }
  base::Result<void> SetReadDeadline(base::Time deadline) override {
    return inner_->SetReadDeadline(deadline);
  }
  // Sending is not gated: the client's handshake and 0-RTT packets reach the server while its
  // answers are held.
  base::Result<size_t> WriteTo(std::span<const uint8_t> b, const base::Endpoint& to) override {
    return inner_->WriteTo(b, to);
  }
  base::Result<void> SetReadBuffer(int bytes) override { return inner_->SetReadBuffer(bytes); }
  base::Result<void> SetWriteBuffer(int bytes) override { return inner_->SetWriteBuffer(bytes); }

 private:
  std::shared_ptr<PacketConn> inner_;
  base::Event open_;
};

std::shared_ptr<PacketConn> loopbackSocket() {
  auto socket = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
  // ASSERT macros need a void function, so a failure is recorded here and shows up to the caller
  // as a null pointer.
  EXPECT_TRUE(socket) << socket.error();
  return socket ? *socket : nullptr;
}

std::string fieldValue(const Fields& fields, std::string_view name) {
  for (const HeaderField& f : fields) {
    if (f.Name == name) return f.Value;
  }
  // A missing field reads as empty and so fails the comparisons with non-empty values below.
  return "";
}

// The first connection earns a session ticket, the second resumes with it behind the closed gate.
// Two requests are then started, and the server side checks that only the 0-RTT one arrives before
// the gate opens.
TEST(ClientConnZeroRTTTest, EarlyMethodsGoBeforeTheHandshakeOthersWait) {
  handshake::testing::TLSTestConfigs tls = handshake::testing::MakeTLSTestConfigs();
  // Used by the server and by both client connections, since either end can rule 0-RTT out.
  const Config conf{.Allow0RTT = true};
  Transport serverTransport;
  serverTransport.Conn = loopbackSocket();
  ASSERT_NE(serverTransport.Conn, nullptr);
  auto listener = serverTransport.ListenEarly(&tls.server, &conf);
  ASSERT_TRUE(listener) << listener.error();
  const base::Endpoint addr = serverTransport.Conn->LocalAddr();

  // A first connection stores the session ticket.
  {
    Transport first;
    first.Conn = loopbackSocket();
    auto conn = first.Dial(WatchdogContext(), addr, &tls.client, &conf);
    ASSERT_TRUE(conn) << conn.error();
    auto accepted = (*listener)->Accept(WatchdogContext());
    ASSERT_TRUE(accepted) << accepted.error();
    // In TLS 1.3 the ticket is sent after the handshake, so a finished Dial does not mean it is
    // stored yet. Closing the connection before it arrives would leave the second one nothing to
    // resume.
    ASSERT_TRUE(base::testing::Eventually(
        [&] { return tls.client.ClientSessionCache->Get(tls.client.ServerName).has_value(); },
        kWatchdog))
        << "no session ticket";
    (void)(*conn)->CloseWithError(0, "");
  }

  auto gate = std::make_shared<gatedConn>(loopbackSocket());
  Transport second;
  second.Conn = gate;
  auto early = second.DialEarly(WatchdogContext(), addr, &tls.client, &conf);
  ASSERT_TRUE(early) << early.error();
  std::shared_ptr<EarlyConnection> clientQuic = *early;
  // A completed handshake at this point would make the rest meaningless, because the plain GET
  // would have nothing to wait for.
  ASSERT_FALSE(clientQuic->HandshakeComplete().IsFired());
  auto client = newClientConn(clientQuic, false);

  // Both start out as errors, so a request that did not run fails the checks at the end with a
  // telling message.
  base::Result<std::shared_ptr<Response>> early0RTT = std::unexpected(base::Error("not run"));
  base::Result<std::shared_ptr<Response>> waited = std::unexpected(base::Error("not run"));
  {
    // The plain request is started first. If it did not wait for the handshake, it could take the
    // first stream and the path check below would see /late.
    base::Task plain([&](const base::Context&) {
      waited = client->RoundTrip(testing::requestFor("GET", "https://localhost/late"));
    });
    base::Task head([&](const base::Context&) {
      early0RTT = client->RoundTrip(
          testing::requestFor(std::string(kMethodGet0RTT), "https://localhost/early"));
    });
    auto serverConn = (*listener)->Accept(WatchdogContext());
    ASSERT_TRUE(serverConn) << serverConn.error();
    auto str = (*serverConn)->AcceptStream(WatchdogContext());
    ASSERT_TRUE(str) << str.error();
    // These fields can have travelled only as 0-RTT data, as the client has not yet been given a
    // single datagram from the server.
    auto fields = readHeaderFields(**str);
    ASSERT_TRUE(fields) << fields.error();
    // Nothing of the server's has reached the client: both handshakes are still running, and
    // the request that waits for the handshake has not been sent.
    EXPECT_EQ(fieldValue(*fields, ":method"), "GET");
    EXPECT_EQ(fieldValue(*fields, ":path"), "/early");
    // 0 is the first bidirectional stream a client opens, so no other request was sent ahead of
    // this one.
    EXPECT_EQ((*str)->StreamID().value, 0);
    EXPECT_FALSE((*serverConn)->HandshakeComplete().IsFired());
    EXPECT_FALSE(clientQuic->HandshakeComplete().IsFired());
    EXPECT_FALSE(plain.IsFinished());
    // The server can answer already, but the reply stays behind the gate. A 204 has no content, so
    // the header frame is the whole response.
    IOResult put = (*str)->Write(headersFrameOf({{":status", "204"}}));
    ASSERT_FALSE(put.err);
    ASSERT_TRUE((*str)->Close());

    // From here the client can finish its handshake, which releases the plain request in
    // RoundTrip; its stream is the next one the server accepts.
    gate->Open();
    auto next = (*serverConn)->AcceptStream(WatchdogContext());
    ASSERT_TRUE(next) << next.error();
    auto nextFields = readHeaderFields(**next);
    ASSERT_TRUE(nextFields) << nextFields.error();
    EXPECT_EQ(fieldValue(*nextFields, ":path"), "/late");
    EXPECT_TRUE(clientQuic->HandshakeComplete().IsFired());
    put = (*next)->Write(headersFrameOf({{":status", "204"}}));
    ASSERT_FALSE(put.err);
    ASSERT_TRUE((*next)->Close());
    // Both results are written by the tasks, so the tasks have to finish before the checks below
    // read them.
    ASSERT_TRUE(head.WaitFor(kWatchdog));
    ASSERT_TRUE(plain.WaitFor(kWatchdog));
  }
  ASSERT_TRUE(early0RTT) << early0RTT.error();
  EXPECT_EQ((*early0RTT)->StatusCode, 204);
  // The request attached to the response is the rewritten copy, so it shows the real method and
  // not the 0-RTT name.
  EXPECT_EQ((*early0RTT)->Request->Method, "GET");
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ((*waited)->StatusCode, 204);
  // The arrival order was checked from the server's side; this asks the client's connection
  // whether it used 0-RTT too.
  EXPECT_TRUE(client->ConnectionState().Used0RTT);
  (void)client->CloseWithError(ErrCode::kNoError, "");
}

}  // namespace
}  // namespace quic::http3
