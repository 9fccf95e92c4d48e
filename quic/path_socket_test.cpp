#include "quic/path_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "base/testing/process_counts.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

base::Endpoint Loopback(uint16_t port = 0) { return *base::Endpoint::FromIP("127.0.0.1", port); }

bool WaitReadable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 10'000) == 1;
}

// A Transport socket bound to every address, and the datagrams its path sockets route.
class PathSocketsTest : public ::testing::Test {
 protected:
  std::shared_ptr<UdpSocket> transport_ =
      UdpSocket::Listen(*base::Endpoint::FromIP("0.0.0.0", 0)).value();
  std::vector<receivedPacket> routed_;
  std::shared_ptr<pathSockets> paths_ = std::make_shared<pathSockets>(
      *transport_->Fd(), transport_->LocalAddr(),
      [this](receivedPacket p, packetBatch&) { routed_.push_back(std::move(p)); });
  std::shared_ptr<UdpSocket> peer_ = UdpSocket::Listen(Loopback()).value();
  PacketInfo at_loopback_{.addr = Loopback()};
};

TEST_F(PathSocketsTest, OnePerPeerAtTheAddressItsDatagramsArriveAt) {
  // Bound to every address, the Transport cannot tell which one the socket should take.
  EXPECT_EQ(paths_->Open(peer_->LocalAddr(), PacketInfo{}), nullptr);
  EXPECT_EQ(paths_->Open(*base::Endpoint::FromIP("::1", 9), at_loopback_), nullptr);

  const base::testing::ProcessCounts before = base::testing::ProcessCounts::Now();
  auto path = paths_->Open(peer_->LocalAddr(), at_loopback_);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(base::testing::ProcessCounts::Now().fds, before.fds + 1) << "its socket alone";
  EXPECT_EQ(paths_->Open(peer_->LocalAddr(), at_loopback_), nullptr) << "one per peer";

  const base::Endpoint target = Loopback(transport_->LocalAddr().Port());
  const base::Bytes hello = {0x40, 1, 2, 3};
  ASSERT_TRUE(peer_->WriteTo(hello, target));
  ASSERT_TRUE(WaitReadable(path->Fd()));
  auto n = path->ReadAndRoute();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  ASSERT_EQ(routed_.size(), 1u);
  EXPECT_EQ(base::Bytes(routed_[0].data.begin(), routed_[0].data.end()), hello);
  EXPECT_EQ(routed_[0].remote_addr, peer_->LocalAddr());
  EXPECT_EQ(routed_[0].info.addr.IPString(), "127.0.0.1") << "packet info as on the Transport's";
  n = path->ReadAndRoute();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u) << "nothing more, and no wait for it";

  // What still waits on it when it goes is routed first: the kernel would drop it.
  ASSERT_TRUE(peer_->WriteTo(hello, target));
  ASSERT_TRUE(WaitReadable(path->Fd()));
  path.reset();
  EXPECT_EQ(routed_.size(), 2u);

  // Gone, its peer may have a new one; meanwhile the Transport's socket takes the datagrams.
  ASSERT_TRUE(peer_->WriteTo(hello, target));
  ASSERT_TRUE(WaitReadable(*transport_->Fd()));
  path = paths_->Open(peer_->LocalAddr(), at_loopback_);
  ASSERT_NE(path, nullptr);

  // The peer's port closes: the refusal its host sends back for our next datagram lands on the
  // path socket, which reads on.
  const base::Endpoint gone = peer_->LocalAddr();
  ASSERT_TRUE(peer_->Close());
  ASSERT_TRUE(transport_->WriteTo(hello, gone));
  ASSERT_TRUE(WaitReadable(path->Fd()));
  n = path->ReadAndRoute();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u);
}

TEST_F(PathSocketsTest, BeyondTheLimitConnectionsAreRefusedAndCounted) {
  auto limited = std::make_shared<pathSockets>(
      *transport_->Fd(), transport_->LocalAddr(), [](receivedPacket, packetBatch&) {}, 1);
  auto first = limited->Open(peer_->LocalAddr(), at_loopback_);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(limited->Open(Loopback(9), at_loopback_), nullptr);
  EXPECT_EQ(limited->RefusedAtLimit(), 1u);
  first.reset();
  EXPECT_NE(limited->Open(Loopback(9), at_loopback_), nullptr);
  EXPECT_EQ(limited->RefusedAtLimit(), 1u);
}

}  // namespace
}  // namespace quic
