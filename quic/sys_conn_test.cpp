/*
 * Runs the socket wrappers over real loopback sockets and checks what arrives, how many
 * system-call batches it took and which misuse stops the process. Wrap gives a ready connection;
 * WrapCounting puts a CountingSocket between the wrapper and the UdpSocket, so that a test can
 * tell one batch read from eight single ones. Most receiving tests go through Read, which sets a
 * deadline first; the tests about blocking call ReadPacket directly. Tests that change environment
 * variables unset them again, because the settings are shared by the whole process. The last tests
 * check the parsing and error helpers without wrapping a socket.
 */
#include "quic/sys_conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "base/task.h"
#include "quic/send_conn.h"
#include "quic/sys_conn_oob.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

// Passes everything to a real socket and counts the batch reads.
class CountingSocket final : public OOBCapablePacketConn {
 public:
  explicit CountingSocket(std::shared_ptr<UdpSocket> socket) : socket_(std::move(socket)) {}
  base::Result<void> Close() override { return socket_->Close(); }
  base::Endpoint LocalAddr() const override { return socket_->LocalAddr(); }
  base::Result<size_t> ReadFrom(std::span<uint8_t> buf, base::Endpoint& from) override {
    return socket_->ReadFrom(buf, from);
  }
  base::Result<void> SetReadDeadline(base::Time deadline) override {
    return socket_->SetReadDeadline(deadline);
  }
  base::Result<size_t> WriteTo(std::span<const uint8_t> b, const base::Endpoint& to) override {
    return socket_->WriteTo(b, to);
  }
  base::Result<void> SetReadBuffer(int bytes) override { return socket_->SetReadBuffer(bytes); }
  base::Result<void> SetWriteBuffer(int bytes) override { return socket_->SetWriteBuffer(bytes); }
  std::optional<int> Fd() const override { return socket_->Fd(); }
  base::Result<int> ReadBatch(std::span<mmsghdr> msgs, int flags) override {
    ++batch_reads;
    // The exchange empties the field, so an injected failure hits one call and the next reaches
    // the socket again. The call is counted before this point, so failed reads are part of
    // `batch_reads`, while `records` grows only on success.
    if (auto failure = std::exchange(fail_next_batch, std::nullopt)) {
      return std::unexpected(*failure);
    }
    auto n = socket_->ReadBatch(msgs, flags);
    if (n) records += *n;
    return n;
  }
  base::Result<size_t> WriteMsgUDP(std::span<const uint8_t> b, std::span<const uint8_t> oob,
                                   const base::Endpoint& to) override {
    return socket_->WriteMsgUDP(b, oob, to);
  }
  // Counts calls, not packets. Writes through WriteMsgUDP are not part of this count.
  base::Result<int> WriteBatch(std::span<mmsghdr> msgs) override {
    ++batch_writes;
    return socket_->WriteBatch(msgs);
  }
  // Atomic because some tests read from a second thread.
  std::atomic<int> batch_reads{0};
  std::atomic<int> batch_writes{0};
  std::atomic<int> records{0};
  // Not atomic, and looked at by each ReadBatch, so set it only while no read is running.
  std::optional<base::Error> fail_next_batch;

 private:
  std::shared_ptr<UdpSocket> socket_;
};

// Lets tests add their IPv6 rows only where ::1 can be bound, so the IPv4 rows still run on a
// machine without it.
bool HaveIPv6Loopback() { return UdpSocket::Listen(*base::Endpoint::FromIP("::1", 0)).has_value(); }

// Port 0 has the kernel pick a free port, so sockets do not collide. ASSERT macros cannot be used
// in a function that returns a value, hence the null result on failure, which callers must check
// before use.
std::unique_ptr<rawConn> Wrap(const char* ip) {
  auto socket = UdpSocket::Listen(*base::Endpoint::FromIP(ip, 0));
  EXPECT_TRUE(socket) << socket.error();
  if (!socket) return nullptr;
  auto conn = wrapConn(*socket);
  EXPECT_TRUE(conn) << conn.error();
  return conn ? std::move(*conn) : nullptr;
}

// A wrapped loopback socket whose batch calls are counted.
struct CountedConn {
  std::shared_ptr<CountingSocket> counting;
  std::unique_ptr<rawConn> conn;
};
// `conn` is null after any failure, while `counting` may be set even though wrapping failed, so
// `conn` is the one to check.
CountedConn WrapCounting() {
  auto socket = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
  EXPECT_TRUE(socket) << socket.error();
  if (!socket) return {};
  auto counting = std::make_shared<CountingSocket>(*socket);
  auto conn = wrapConn(counting);
  EXPECT_TRUE(conn) << conn.error();
  return {counting, conn ? std::move(*conn) : nullptr};
}

base::Endpoint WithPort(const char* ip, const base::Endpoint& of) {
  return *base::Endpoint::FromIP(ip, of.Port());
}

// Reads one packet with a watchdog deadline, so that a lost datagram fails instead of hanging.
base::Result<receivedPacket> Read(rawConn& conn) {
  (void)conn.SetReadDeadline(base::Time::clock::now() + 10s);
  return conn.ReadPacket();
}

TEST(SysConnTest, OneBatchReadTakesEightWaitingDatagrams) {
  auto [counting, conn] = WrapCounting();
  ASSERT_TRUE(conn);
  auto peer = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
  ASSERT_TRUE(peer);
  // All eight are sent before the first read, so a single batch of kBatchSize can take them.
  // Lengths run from 50 to 57 and the fill byte is the index, so swapped or mixed-up buffers show.
  for (uint8_t i = 0; i < 8; ++i) {
    ASSERT_TRUE((*peer)->WriteTo(base::Bytes(50 + i, i), conn->LocalAddr()));
  }
  for (uint8_t i = 0; i < 8; ++i) {
    auto packet = Read(*conn);
    ASSERT_TRUE(packet) << packet.error();
    EXPECT_EQ(base::Bytes(packet->data.begin(), packet->data.end()), base::Bytes(50 + i, i));
    EXPECT_EQ(packet->buffer.Len(), 50u + i);
    EXPECT_EQ(packet->remote_addr.String(), (*peer)->LocalAddr().String());
    // After packet i, 7 - i are still held: true for 0 to 6, false once the eighth is handed out.
    EXPECT_EQ(conn->Buffered(), i < 7) << "the read's datagrams are not all handed out yet";
  }
  EXPECT_EQ(counting->batch_reads.load(), 1);
}

TEST(SysConnTest, BatchWriteSendsEachPacketAsADatagramInFewCalls) {
  auto [counting, sender] = WrapCounting();
  ASSERT_TRUE(sender);
  ASSERT_TRUE(sender->capabilities().ECN);
  auto receiver = Wrap("127.0.0.1");
  ASSERT_TRUE(receiver);
  // Three more than one full batch: 35 packets need two calls, one of 32 and one of 3. Their
  // lengths differ, from 20 to 54 bytes, so this cannot be one write cut into equal segments.
  constexpr size_t kPackets = kWriteBatch + 3;
  std::vector<base::Bytes> packets;
  for (size_t i = 0; i < kPackets; ++i) packets.emplace_back(20 + i, static_cast<uint8_t>(i));
  // The spans point into `packets`, which must stay unchanged until the write returns.
  const std::vector<base::ByteSpan> spans(packets.begin(), packets.end());
  base::Bytes oob;
  auto sent = sender->WritePackets(spans, receiver->LocalAddr(), oob, protocol::ECN::kECT1);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, kPackets);
  EXPECT_EQ(counting->batch_writes.load(), 2) << "one call per " << kWriteBatch << " packets";
  EXPECT_TRUE(oob.empty()) << "the caller's bytes are left as they were";
  for (size_t i = 0; i < kPackets; ++i) {
    SCOPED_TRACE(i);
    auto packet = Read(*receiver);
    ASSERT_TRUE(packet) << packet.error();
    EXPECT_EQ(base::Bytes(packet->data.begin(), packet->data.end()), packets[i]);
    EXPECT_EQ(packet->ecn, protocol::ECN::kECT1);
  }
}

TEST(SysConnTest, FailedBatchReadHandsOutNoStalePacket) {
  auto [counting, conn] = WrapCounting();
  ASSERT_TRUE(conn);
  auto peer = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
  ASSERT_TRUE(peer);
  // This read leaves an already delivered packet behind in the batch state, which a careless
  // failure path could hand out again.
  ASSERT_TRUE((*peer)->WriteTo(base::Bytes(4, 0xa), conn->LocalAddr()));
  ASSERT_TRUE(Read(*conn));

  counting->fail_next_batch = SyscallError("recvmmsg", ECONNRESET);
  auto failed = Read(*conn);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(isConnResetErr(failed.error()));

  ASSERT_TRUE((*peer)->WriteTo(base::Bytes(6, 0xb), conn->LocalAddr()));
  auto packet = Read(*conn);
  ASSERT_TRUE(packet) << packet.error();
  EXPECT_EQ(base::Bytes(packet->data.begin(), packet->data.end()), base::Bytes(6, 0xb));
  // The good read, the injected failure and the read after it: the failure neither ends reading
  // nor is retried unseen.
  EXPECT_EQ(counting->batch_reads.load(), 3);
}

TEST(SysConnTest, ECNMarkArrivesThroughTheControlMessage) {
  std::vector<const char*> ips = {"127.0.0.1"};
  if (HaveIPv6Loopback()) ips.push_back("::1");
  for (const char* ip : ips) {
    SCOPED_TRACE(ip);
    auto receiver = Wrap(ip);
    auto sender = Wrap(ip);
    ASSERT_TRUE(receiver && sender);
    ASSERT_TRUE(sender->capabilities().ECN);
    // kNon must come back as kNon and not as kUnsupported: a traffic class with zero ECN bits is
    // different from no traffic class at all.
    for (protocol::ECN ecn : {protocol::ECN::kECT0, protocol::ECN::kECT1, protocol::ECN::kNon}) {
      base::Bytes oob;
      ASSERT_TRUE(sender->WritePacket(base::Bytes(20, 7), receiver->LocalAddr(), oob, 0, ecn));
      EXPECT_TRUE(oob.empty());  // the caller's bytes are left as they were
      auto packet = Read(*receiver);
      ASSERT_TRUE(packet) << packet.error();
      EXPECT_EQ(packet->ecn, ecn);
    }
  }
}

TEST(SysConnTest, PacketInfoOnUnspecifiedSocketAndRepliesLeaveFromIt) {
  struct Case {
    const char* bind;
    const char* dest;
  };
  std::vector<Case> cases = {{"0.0.0.0", "127.0.0.2"}};
  if (HaveIPv6Loopback()) cases.push_back({"::", "::1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    // Held as a shared_ptr because it is also passed to newSendConn below.
    std::shared_ptr<rawConn> server = Wrap(c.bind);
    ASSERT_TRUE(server);
    auto client = Wrap(c.dest);
    ASSERT_TRUE(client);
    const base::Endpoint to = WithPort(c.dest, server->LocalAddr());
    base::Bytes none;
    ASSERT_TRUE(client->WritePacket(base::Bytes(30, 1), to, none, 0, {}));
    auto packet = Read(*server);
    ASSERT_TRUE(packet) << packet.error();
    // Packet info carries an address without a port, so the expected endpoint has port 0.
    EXPECT_EQ(packet->info.addr.String(), (*base::Endpoint::FromIP(c.dest, 0)).String());
    EXPECT_NE(packet->info.if_index, 0u);

    // The reply path joins the address from the packet info with the port of the server socket,
    // which gives exactly the endpoint the client wrote to. The client checks the same from its
    // side, by the source of the reply.
    auto reply_conn = newSendConn(server, packet->remote_addr, packet->info, utils::Logger());
    EXPECT_EQ(reply_conn->LocalAddr().String(), to.String());
    ASSERT_TRUE(reply_conn->Write(base::Bytes(40, 2), 0, {}));
    auto reply = Read(*client);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->remote_addr.String(), to.String());
  }
}

TEST(SysConnTest, SpecificAddressReportsNoPacketInfo) {
  auto server = Wrap("127.0.0.1");
  auto client = Wrap("127.0.0.1");
  ASSERT_TRUE(server && client);
  base::Bytes none;
  ASSERT_TRUE(client->WritePacket(base::Bytes(10, 1), server->LocalAddr(), none, 0, {}));
  auto packet = Read(*server);
  ASSERT_TRUE(packet) << packet.error();
  // Packet info is requested only for sockets bound to an unspecified address; here the bound
  // address already says where the packet arrived.
  EXPECT_EQ(packet->info.addr.Family(), AF_UNSPEC);
}

TEST(SysConnTest, OneSegmentedWriteArrivesAsSeparateDatagrams) {
  auto receiver = Wrap("127.0.0.1");
  auto sender = Wrap("127.0.0.1");
  ASSERT_TRUE(receiver && sender);
  ASSERT_TRUE(sender->capabilities().GSO);
  base::Bytes batch;
  // Three segments of 1200 bytes and one of 500 make 4100 bytes. With a segment size of 1200 they
  // leave as four datagrams, and only the last may be shorter.
  for (uint8_t i = 0; i < 3; ++i) batch.insert(batch.end(), 1200, i);
  batch.insert(batch.end(), 500, 3);
  base::Bytes oob;
  oob.reserve(kOOBSpare);
  auto n = sender->WritePacket(batch, receiver->LocalAddr(), oob, 1200, protocol::ECN::kECT0);
  ASSERT_TRUE(n) << n.error();
  // The result counts the bytes of the whole batch, 4100, and not those of one segment.
  EXPECT_EQ(*n, batch.size());
  for (uint8_t i = 0; i < 4; ++i) {
    auto packet = Read(*receiver);
    ASSERT_TRUE(packet) << packet.error();
    EXPECT_EQ(base::Bytes(packet->data.begin(), packet->data.end()),
              base::Bytes(i < 3 ? 1200 : 500, i));
    EXPECT_EQ(packet->ecn, protocol::ECN::kECT0);
  }
}

TEST(SysConnTest, OffloadedReadIsSplitLikeSeparateReads) {
  auto sender = Wrap("127.0.0.1");
  ASSERT_TRUE(sender && sender->capabilities().GSO);
  // The same traffic is read with and without receive offload, and the packets handed out must not
  // differ. Only the number of records from the kernel may.
  for (const bool gro : {true, false}) {
    SCOPED_TRACE(gro ? "receive offload" : "plain reads");
    auto socket = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
    ASSERT_TRUE(socket);
    auto counting = std::make_shared<CountingSocket>(*socket);
    // newConn is called directly because it takes the offload switch as an argument.
    auto receiver = newConn(counting, false, false, gro);
    ASSERT_TRUE(receiver) << receiver.error();
    EXPECT_EQ((*receiver)->capabilities().GRO, gro);

    // A segment batch (three full segments and a short one), then a lone datagram.
    base::Bytes batch;
    for (uint8_t i = 0; i < 3; ++i) batch.insert(batch.end(), 1200, i);
    batch.insert(batch.end(), 500, 3);
    base::Bytes oob;
    oob.reserve(kOOBSpare);
    const base::Endpoint to = (*receiver)->LocalAddr();
    ASSERT_TRUE(sender->WritePacket(batch, to, oob, 1200, protocol::ECN::kECT1));
    // A different ECN mark on the lone datagram shows that a mark belongs to its record and does
    // not leak from the one before.
    ASSERT_TRUE(sender->WritePacket(base::Bytes(70, 4), to, oob, 0, protocol::ECN::kECT0));
    for (uint8_t i = 0; i < 5; ++i) {
      auto packet = Read(**receiver);
      ASSERT_TRUE(packet) << packet.error();
      const size_t want = i < 3 ? 1200 : i == 3 ? 500 : 70;
      EXPECT_EQ(base::Bytes(packet->data.begin(), packet->data.end()), base::Bytes(want, i));
      EXPECT_EQ(packet->buffer.Len(), want) << "each datagram in a buffer of its own";
      // The control messages come once per record, so the mark of the coalesced record has to be
      // given to all four of its segments.
      EXPECT_EQ(packet->ecn, i < 4 ? protocol::ECN::kECT1 : protocol::ECN::kECT0);
      EXPECT_EQ(packet->remote_addr.String(), sender->LocalAddr().String());
      EXPECT_EQ((*receiver)->Buffered(), i < 4);
    }
    EXPECT_EQ(counting->batch_reads.load(), 1);
    // With offload the kernel delivers one record of 4100 bytes and one of 70; without it, five.
    // Both fit in a batch of 8, hence the single batch read.
    EXPECT_EQ(counting->records.load(), gro ? 2 : 5) << "offload hands the batch over whole";
  }
}

TEST(SysConnTest, ReadDeadlineStopsABlockedReaderAndTheSocketStaysUsable) {
  auto conn = Wrap("127.0.0.1");
  ASSERT_TRUE(conn);
  std::optional<base::Result<receivedPacket>> result;
  std::thread reader([&] { result = conn->ReadPacket(); });
  // Nothing makes sure that the reader is already blocked. A deadline of now has to end the read
  // whether it is set before or during the wait.
  ASSERT_TRUE(conn->SetReadDeadline(base::Time::clock::now()));
  reader.join();
  // The outer optional tells that the thread stored a result, the inner check that this result is
  // an error. The join above makes reading it from this thread valid.
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(result->error().Is(base::kDeadlineExceeded));

  auto peer = Wrap("127.0.0.1");
  base::Bytes none;
  ASSERT_TRUE(peer->WritePacket(base::Bytes(3, 3), conn->LocalAddr(), none, 0, {}));
  // Read sets a fresh deadline, replacing the expired one, which would otherwise fail this read as
  // well.
  auto packet = Read(*conn);
  ASSERT_TRUE(packet) << packet.error();
  EXPECT_EQ(packet->data.size(), 3u);
}

// A batch that came back short makes the next read wait for the socket first (no read that
// would only fail): a datagram already there, one that comes later and a deadline set while it
// waits are all still seen. No deadline is set before the reads, since one sends the read first.
TEST(SysConnTest, ReadsAfterAShortBatchWaitAndStillSeeEveryDatagram) {
  auto [counting, conn] = WrapCounting();
  ASSERT_TRUE(conn);
  auto peer = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
  ASSERT_TRUE(peer);
  auto send = [&](uint8_t tag) {
    ASSERT_TRUE((*peer)->WriteTo(base::Bytes(10, tag), conn->LocalAddr()));
  };
  // Returns the first byte of the datagram as its tag, -1 when the read fails and -2 for an empty
  // packet, so neither can be taken for a tag.
  auto read_tag = [&]() -> int {
    auto packet = conn->ReadPacket();
    if (!packet) return -1;
    return packet->data.empty() ? -2 : packet->data[0];
  };
  // Two datagrams in a batch with room for eight make it come back short, which puts the next read
  // into the waiting state.
  send(1);
  send(2);
  EXPECT_EQ(read_tag(), 1);
  EXPECT_EQ(read_tag(), 2);
  send(3);  // there before the next read
  EXPECT_EQ(read_tag(), 3);
  std::atomic<int> later = 0;
  {
    base::Task reader([&](const base::Context&) { later = read_tag(); });
    // Still running after 20 ms means that the read is waiting. Only then is the datagram sent, so
    // that it arrives during the wait.
    EXPECT_FALSE(reader.WaitFor(20ms)) << "the read returned without a datagram";
    send(4);
    ASSERT_TRUE(reader.WaitFor(10s));
  }
  EXPECT_EQ(later.load(), 4);
  // Four datagrams sent and four records read, so none was taken twice.
  EXPECT_EQ(counting->records.load(), 4);

  std::optional<base::Result<receivedPacket>> stopped;
  {
    base::Task waiting([&](const base::Context&) { stopped = conn->ReadPacket(); });
    EXPECT_FALSE(waiting.WaitFor(20ms)) << "the read returned without a datagram";
    // The deadline is set from this thread while the other one waits, and must wake it; the long
    // WaitFor only bounds a failure.
    ASSERT_TRUE(conn->SetReadDeadline(base::Time::clock::now()));
    ASSERT_TRUE(waiting.WaitFor(10s));
  }
  ASSERT_TRUE(stopped && !*stopped);
  EXPECT_TRUE(stopped->error().Is(base::kDeadlineExceeded));
}

TEST(SysConnTest, BasicConnReadsAndWritesPlainDatagrams) {
  auto socket = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
  ASSERT_TRUE(socket);
  auto conn = NewBasicConn(*socket, /*supports_df=*/true, /*mark_set=*/true);
  // The flags passed in come back as capabilities, while GSO and ECN stay off for this wrapper.
  EXPECT_TRUE(conn->capabilities().DF);
  EXPECT_FALSE(conn->capabilities().GSO || conn->capabilities().ECN);
  base::Bytes oob = {1, 2, 3};  // ignored
  ASSERT_TRUE(conn->WritePacket(base::Bytes(9, 9), conn->LocalAddr(), oob, 0, {}));
  auto packet = Read(*conn);
  ASSERT_TRUE(packet) << packet.error();
  EXPECT_EQ(packet->data.size(), 9u);
  EXPECT_EQ(packet->buffer.Cap(), 1452u);
  // This wrapper reads no control messages, so the mark is unknown, which is not the same as kNon.
  EXPECT_EQ(packet->ecn, protocol::ECN::kUnsupported);
}

TEST(SysConnDeathTest, MisuseOfTheWrappersStops) {
  auto socket = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
  ASSERT_TRUE(socket);
  const base::Endpoint to = (*socket)->LocalAddr();
  auto basic = NewBasicConn(*socket, false, false);
  base::Bytes oob;
  // EXPECT_DEATH runs the statement in a child process, so this process and its sockets live on
  // for the next check. A non-zero segment size is what asks for GSO.
  EXPECT_DEATH((void)basic->WritePacket(base::Bytes(1), to, oob, 1200, {}),
               "cannot use GSO with a basicConn");
  EXPECT_DEATH((void)basic->WritePacket(base::Bytes(1), to, oob, 0, protocol::ECN::kECT0),
               "cannot use ECN with a basicConn");

  // The variables are needed only while the socket is wrapped. The connection keeps the result, as
  // the checks after the unsetenv calls show, and other tests see the defaults again.
  setenv("VELMORA_DISABLE_GSO", "1", 1);
  setenv("VELMORA_DISABLE_ECN", "true", 1);
  auto plain = Wrap("127.0.0.1");
  unsetenv("VELMORA_DISABLE_GSO");
  unsetenv("VELMORA_DISABLE_ECN");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->capabilities().GSO);
  EXPECT_FALSE(plain->capabilities().ECN);
  EXPECT_DEATH((void)plain->WritePacket(base::Bytes(1), to, oob, 1200, {}), "GSO disabled");
  EXPECT_DEATH((void)plain->WritePacket(base::Bytes(1), to, oob, 0, protocol::ECN::kCE),
               "tried to send an ECN-marked packet although ECN is disabled");
}

TEST(SysConnTest, KernelVersionAndEnvironmentGateTheOffloads) {
  EXPECT_EQ(ParseKernelRelease("5.15.0-91"), std::make_pair(5, 15));
  EXPECT_EQ(ParseKernelRelease("4.19.0"), std::make_pair(4, 19));
  // A release without a minor part counts as minor 0.
  EXPECT_EQ(ParseKernelRelease("6"), std::make_pair(6, 0));
  EXPECT_GE(kernelVersion().first, 5);

  auto socket = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
  ASSERT_TRUE(socket);
  const int fd = *(*socket)->Fd();
  // The same descriptor is refused for major version 4 and accepted for 5 below, so the version
  // alone decides here.
  EXPECT_FALSE(isGSOEnabled(fd, ParseKernelRelease("4.19.0").first));
  EXPECT_FALSE(isECNEnabled(ParseKernelRelease("4.19.0").first));
  EXPECT_TRUE(isGSOEnabled(fd, ParseKernelRelease("5.10.0").first));
  EXPECT_TRUE(isECNEnabled(ParseKernelRelease("5.10.0").first));

  struct Case {
    const char* value;
    bool disables;
  };
  // Only a value that parses as true disables the offload. "yes" and the empty string are not
  // booleans and leave it on, just as "0" does.
  for (const Case& c : {Case{"1", true}, Case{"True", true}, Case{"yes", false}, Case{"0", false},
                        Case{"", false}}) {
    SCOPED_TRACE(c.value);
    setenv("VELMORA_DISABLE_GSO", c.value, 1);
    EXPECT_EQ(isGSOEnabled(fd, 5), !c.disables);
  }
  unsetenv("VELMORA_DISABLE_GSO");
}

TEST(SysConnTest, EnvironmentBooleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseEnvBool(t), true);
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(ParseEnvBool(f), false);
  // No value is kept apart from false. Only the listed spellings count: mixed case such as "tRUE"
  // and a leading space are turned down.
  for (const char* unset : {"yes", "tRUE", "", " 1"}) EXPECT_EQ(ParseEnvBool(unset), std::nullopt);
  // getenv returns null for a variable that is not set, so its result can be passed in unchecked.
  EXPECT_EQ(ParseEnvBool(nullptr), std::nullopt);
}

TEST(SysConnTest, ErrorClassification) {
  // The error number must still be found under an added layer of context, and a refused connection
  // counts as a reset too.
  EXPECT_TRUE(isConnResetErr(base::Wrap(SyscallError("recvmmsg", ECONNRESET), "read")));
  EXPECT_TRUE(isConnResetErr(SyscallError("recvmmsg", ECONNREFUSED)));
  EXPECT_FALSE(isConnResetErr(SyscallError("recvmmsg", EAGAIN)));
  EXPECT_TRUE(isPermissionError(base::Wrap(SyscallError("sendmsg", EPERM), "write")));
  // The match needs both EPERM and the sendmsg call: EACCES from sendmsg, EPERM from setsockopt
  // and a bare EPERM without a call name are all turned down.
  EXPECT_FALSE(isPermissionError(SyscallError("sendmsg", EACCES)));
  EXPECT_FALSE(isPermissionError(SyscallError("setsockopt", EPERM)));
  EXPECT_FALSE(isPermissionError(base::Errno(EPERM)));
}

}  // namespace
}  // namespace quic
