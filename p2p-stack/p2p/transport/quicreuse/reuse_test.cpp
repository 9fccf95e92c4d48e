#include "p2p-stack/p2p/transport/quicreuse/reuse.h"

#include <gtest/gtest.h>

#include "quic/udp_socket.h"

namespace p2p::quicreuse {
namespace {

// For literal addresses only, as the result is dereferenced unchecked.
base::Endpoint At(std::string_view ip, uint16_t port) { return *base::Endpoint::FromIP(ip, port); }

// A socket that only names its address: enough to stand for a second socket on a bound port.
class NamedConn final : public ::quic::PacketConn {
 public:
  explicit NamedConn(base::Endpoint local) : local_(local) {}
  base::Result<void> Close() override { return {}; }
  base::Endpoint LocalAddr() const override { return local_; }
  base::Result<size_t> ReadFrom(std::span<uint8_t>, base::Endpoint&) override {
    return std::unexpected(base::Error("not readable"));
  }
  base::Result<void> SetReadDeadline(base::Time) override { return {}; }
  base::Result<size_t> WriteTo(std::span<const uint8_t>, const base::Endpoint&) override {
    return std::unexpected(base::Error("not writable"));
  }
  base::Result<void> SetReadBuffer(int) override { return {}; }
  base::Result<void> SetWriteBuffer(int) override { return {}; }

 private:
  const base::Endpoint local_;
};

class QUICSocketPoolTest : public ::testing::Test {
 protected:
  // The endpoint is a bare one without the connection set, as the pool calls under test need only
  // the address and the pointer. Passing `done` makes it a lent socket.
  std::shared_ptr<refcountedTransport> Standin(const base::Endpoint& local,
                                               std::shared_ptr<base::Event> done = nullptr) {
    return std::make_shared<refcountedTransport>(std::make_shared<::quic::Transport>(),
                                                 std::make_shared<NamedConn>(local), clock_,
                                                 std::move(done));
  }

  // Must stay above pool_: members are destroyed in reverse order, and the pool's collector uses
  // the clock until the pool is gone.
  base::ManualClock clock_;
  reuse pool_{{}, {}, defaultListenUDP, defaultSourceIPSelectorFn, clock_};
};

TEST_F(QUICSocketPoolTest, AssertTransportExistsFindsOnlyThePoolsOwnSocket) {
  auto global = pool_.TransportForListen("udp4", At("0.0.0.0", 0));
  ASSERT_TRUE(global.has_value()) << global.error().Message();
  auto unicast = pool_.TransportForListen("udp4", At("127.0.0.1", 0));
  ASSERT_TRUE(unicast.has_value()) << unicast.error().Message();
  // Both listens asked for port 0, so the cases have to be built from the ports really bound.
  const uint16_t gport = (*global)->LocalAddr().Port();
  const uint16_t uport = (*unicast)->LocalAddr().Port();

  struct Case {
    std::shared_ptr<refcountedTransport> socket;
    const char* error;
  };
  const Case cases[] = {
      {*global, nullptr},
      {*unicast, nullptr},
      {Standin(At("0.0.0.0", gport)), "two global listeners on the same port"},
      {Standin(At("127.0.0.1", uport)), "two unicast listeners on same ip:port"},
      {Standin(At("0.0.0.0", gport == 1 ? 2 : 1)), "transport not found"},
      {Standin(At("127.0.0.1", uport == 1 ? 2 : 1)), "transport not found"},
      {Standin(At("127.0.0.2", uport)), "transport not found"},
  };
  for (const Case& c : cases) {
    auto got = pool_.AssertTransportExists(c.socket);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.error;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// A lent socket serves dials; the pool's close only tells the lender, who keeps the socket.
TEST_F(QUICSocketPoolTest, ALentSocketIsOnlySignalledWhenThePoolLetsGo) {
  // Refused before anything is stored, so the pool is still empty afterwards.
  EXPECT_EQ(
      pool_.AddTransport(Standin(At("127.0.0.1", 4001)), At("127.0.0.1", 4001)).error().Message(),
      "adding transport for specific IP not supported");

  auto conn = ::quic::UdpSocket::Listen(At("0.0.0.0", 0));
  ASSERT_TRUE(conn.has_value());
  const uint16_t port = (*conn)->LocalAddr().Port();
  auto done = std::make_shared<base::Event>();
  auto endpoint = std::make_shared<::quic::Transport>();
  endpoint->Conn = *conn;
  // The test keeps its own handles on the endpoint and the connection, as a lender would; `done`
  // is what marks the socket as lent.
  auto lent = std::make_shared<refcountedTransport>(endpoint, *conn, clock_, done);
  ASSERT_TRUE(pool_.AddTransport(lent, At("0.0.0.0", port)).has_value());
  // The port is taken by `lent`, which stays registered, as the dial below shows.
  EXPECT_EQ(pool_.AddTransport(Standin(At("0.0.0.0", port)), At("0.0.0.0", port)).error().Message(),
            "already have global dialer for port " + std::to_string(port));

  // With no unicast socket there is no route snapshot, and there are no listeners either, so the
  // search ends at the diallers and finds the lent socket instead of opening one.
  auto dial = pool_.transportWithAssociationForDial(nullptr, "udp4", At("127.0.0.1", 9));
  ASSERT_TRUE(dial.has_value()) << dial.error().Message();
  EXPECT_EQ(*dial, lent);
  (*dial)->DecreaseCount();

  pool_.Close();
  EXPECT_TRUE(done->IsFired());
  // A successful send proves that the pool left the socket open; closing it falls to the lender
  // below.
  EXPECT_TRUE((*conn)->WriteTo(std::vector<uint8_t>{0}, At("127.0.0.1", port)).has_value());
  (void)endpoint->Close();
  (void)(*conn)->Close();
}

}  // namespace
}  // namespace p2p::quicreuse
