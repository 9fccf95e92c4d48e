/*
 * Runs wrapped sockets against the real kernel in two network namespaces joined by a veth pair.
 * Pair builds the network and creates sockets inside a chosen namespace; a socket stays in the
 * namespace it was made in, so the tests can use it from outside afterwards. One test checks the
 * socket options and policy routing by mark, the other the fallback from segmentation offload to
 * single packets.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/testing/assert_ok.h"
#include "base/testing/command.h"
#include "base/testing/netns.h"
#include "quic/send_conn.h"
#include "quic/sys_conn.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

int ReadOption(int fd, int option) {
  int value = 0;
  socklen_t len = sizeof(value);
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, option, &value, &len), 0);
  return value;
}

// Two namespaces joined by a veth pair: "a" 10.7.0.1, "b" 10.7.0.2.
struct Pair {
  base::testing::NetnsFixture net;
  std::string a, b;
  void SetUp() {
    auto ns_a = net.AddNamespace("qa");
    ASSERT_TRUE(ns_a) << ns_a.error();
    auto ns_b = net.AddNamespace("qb");
    ASSERT_TRUE(ns_b) << ns_b.error();
    a = *ns_a;
    b = *ns_b;
    ASSERT_OK(net.AddVeth(a, "va", b, "vb"));
    ASSERT_OK(net.AddAddress(a, "va", "10.7.0.1/24"));
    ASSERT_OK(net.AddAddress(b, "vb", "10.7.0.2/24"));
    ASSERT_OK(net.LinkUp(a, "va"));
    ASSERT_OK(net.LinkUp(b, "vb"));
  }
  // A wrapped socket made inside `ns`; `raw` learns the socket under it.
  std::shared_ptr<rawConn> Wrap(const std::string& ns, const char* ip,
                                std::shared_ptr<UdpSocket>* raw = nullptr) {
    std::shared_ptr<rawConn> conn;
    // The lambda only leaves `conn` empty on failure; the check after the run reports it, and
    // callers must still test the pointer.
    auto ran = net.Run(ns, [&] {
      auto socket = UdpSocket::Listen(*base::Endpoint::FromIP(ip, 0));
      if (!socket) return;
      if (raw != nullptr) *raw = *socket;
      auto wrapped = wrapConn(*socket);
      if (wrapped) conn = std::move(*wrapped);
    });
    EXPECT_TRUE(ran && conn);
    return conn;
  }
};

// The deadline turns a lost datagram into a failed read after ten seconds instead of a hung test.
base::Result<receivedPacket> Read(rawConn& conn) {
  (void)conn.SetReadDeadline(base::Time::clock::now() + 10s);
  return conn.ReadPacket();
}

TEST(SysConnNetnsTest, MarkAndBuffersAreSetAndTheMarkSteersPolicyRouting) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.SetUp());
  // 10.9.9.2 is reachable only through table 100, which only marked packets use.
  ASSERT_OK(p.net.Exec(p.b, {"ip", "addr", "add", "10.9.9.2/32", "dev", "lo"}));
  ASSERT_OK(
      p.net.Exec(p.a, {"ip", "route", "add", "10.9.9.0/24", "via", "10.7.0.2", "table", "100"}));
  ASSERT_OK(p.net.Exec(p.a, {"ip", "rule", "add", "fwmark", "10000", "lookup", "100"}));

  auto receiver = p.Wrap(p.b, "10.9.9.2");
  std::shared_ptr<UdpSocket> marked_socket;
  auto marked = p.Wrap(p.a, "0.0.0.0", &marked_socket);
  ASSERT_TRUE(receiver && marked);
  EXPECT_TRUE(marked->capabilities().markSet);

  // The control case: same namespace and wildcard address, but not passed through wrapConn, so it
  // carries no mark.
  std::shared_ptr<UdpSocket> plain;
  ASSERT_OK(p.net.Run(p.a, [&] {
    auto socket = UdpSocket::Listen(*base::Endpoint::FromIP("0.0.0.0", 0));
    if (socket) plain = *socket;
  }));
  ASSERT_TRUE(plain);
  const int fd = *plain->Fd();
  const int wrapped_fd = *marked_socket->Fd();
  EXPECT_EQ(ReadOption(wrapped_fd, SO_MARK), 10000);
  // The target is 32 MiB, so a full grant reads back as 64 MiB.
  EXPECT_EQ(ReadOption(wrapped_fd, SO_RCVBUF), 64 << 20);  // the kernel doubles what is set
  EXPECT_EQ(ReadOption(wrapped_fd, SO_SNDBUF), 64 << 20);
  EXPECT_EQ(ReadOption(fd, SO_MARK), 0);

  base::Bytes oob;
  ASSERT_OK(marked->WritePacket(base::Bytes(12, 5), receiver->LocalAddr(), oob, 0, {}));
  auto packet = Read(*receiver);
  ASSERT_TRUE(packet) << packet.error();
  // Only the start is compared, because the sender's port was picked by the kernel.
  EXPECT_EQ(packet->remote_addr.String().rfind("10.7.0.1:", 0), 0u);
  // Without the mark the main table has no route there.
  EXPECT_FALSE(plain->WriteTo(base::Bytes(12, 5), receiver->LocalAddr()));
}

TEST(SysConnNetnsTest, SegmentationWithoutChecksumOffloadFallsBackToSinglePackets) {
  if (base::testing::FindProgram("ethtool").empty())
    GTEST_SKIP() << "ethtool is not installed (scripts/setup installs it)";
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.SetUp());
  // Turning off transmit checksums on the sending device is what makes some kernels refuse
  // segmentation.
  ASSERT_OK(p.net.Exec(p.a, {"ethtool", "-K", "va", "tx", "off"}));
  auto receiver = p.Wrap(p.b, "10.7.0.2");
  auto sender = p.Wrap(p.a, "10.7.0.1");
  ASSERT_TRUE(receiver && sender);
  // The capability is still true here, since it reflects what the kernel supports and not what the
  // device can do.
  ASSERT_TRUE(sender->capabilities().GSO);

  // Three segments of 1200 bytes and a last one of 300 make 3900 bytes; each is filled with its
  // own index, so the reads below can check content and order.
  base::Bytes batch;
  for (uint8_t i = 0; i < 3; ++i) batch.insert(batch.end(), 1200, i);
  batch.insert(batch.end(), 300, 3);
  base::Bytes oob;
  auto direct = sender->WritePacket(batch, receiver->LocalAddr(), oob, 1200, {});
  if (direct) {
    // Newer kernels segment in software when the device cannot checksum.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(Read(*receiver));
    GTEST_SKIP() << "this kernel accepts UDP_SEGMENT without checksum offload";
  }
  // The refused batch sent nothing, so the receiver's queue is empty before the fallback is tried.
  EXPECT_TRUE(base::IsErrno(direct.error(), EIO)) << direct.error();

  // The send connection must deliver the same batch in spite of the error, and then stop offering
  // segmentation.
  auto conn = newSendConn(sender, receiver->LocalAddr(), PacketInfo{}, utils::Logger());
  ASSERT_OK(conn->Write(batch, 1200, {}));
  EXPECT_FALSE(conn->capabilities().GSO);
  for (uint8_t i = 0; i < 4; ++i) {
    auto packet = Read(*receiver);
    ASSERT_TRUE(packet) << packet.error();
    EXPECT_EQ(base::Bytes(packet->data.begin(), packet->data.end()),
              base::Bytes(i < 3 ? 1200 : 300, i));
  }
}

}  // namespace
}  // namespace quic
