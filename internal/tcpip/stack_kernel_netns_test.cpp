// The stack against the kernel's TCP through a TUN device in a namespace of its own.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <ranges>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "base/testing/command.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "internal/tcpip/testing/kernel_peer.h"
#include "internal/tcpip/testing/transfer.h"
#include "internal/util/http_client.h"

namespace zerla::tcpip {
namespace {

using base::milliseconds;
using base::seconds;
using testing::Impairment;
using testing::KernelPeer;

// One number serves both directions of dialling, because the kernel's listener and the stack's
// listener sit at different addresses.
constexpr uint16_t kPort = 5001;

base::Time In(base::Duration d) { return base::RealClock().Now() + d; }

// A connection between the stack and a kernel socket, opened by either side.
struct Connected {
  // Both ends are owned here, so letting a Connected go releases the stack's connection and closes
  // the kernel's descriptor.
  std::unique_ptr<Conn> stack;
  base::UniqueFd kernel;
};

// Either way the order is listen, dial, accept, and the first step that fails returns its error.
// The listener is local and goes away on return while the connection stays, so one test can call
// this several times on the same port.
base::Result<Connected> Connect(KernelPeer& peer, bool stack_dials) {
  Connected out;
  if (stack_dials) {
    auto listener = peer.KernelListen(kPort);
    if (!listener) return std::unexpected(listener.error());
    auto conn =
        peer.stack().Dial(base::Background(), testing::kKernelAddress, kPort, In(seconds(30)));
    if (!conn) return std::unexpected(conn.error());
    auto accepted = testing::KernelAccept(listener->get());
    if (!accepted) return std::unexpected(accepted.error());
    out.stack = std::move(*conn);
    out.kernel = std::move(*accepted);
    return out;
  }
  auto listener = peer.stack().Listen("", kPort);
  if (!listener) return std::unexpected(listener.error());
  // The kernel's connect finishes with the handshake, before anyone accepts. The connection then
  // waits in the stack's accept queue for the call below.
  auto kernel = testing::KernelConnect(peer, kPort);
  if (!kernel) return std::unexpected(kernel.error());
  // Accept takes a context and no deadline, so the 30-second limit has to come in through the
  // context.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(30));
  auto conn = (*listener)->Accept(ctx);
  if (!conn) return std::unexpected(conn.error());
  out.stack = std::move(*conn);
  out.kernel = std::move(*kernel);
  return out;
}

// Both directions at once, `size` bytes each, every byte compared by hash.
void TransferBothWays(Connected& c, size_t size) {
  base::Result<uint64_t> stack_sent = 0, stack_got = 0, kernel_sent = 0, kernel_got = 0;
  size_t stack_got_size = 0, kernel_got_size = 0;
  {
    // Four tasks keep both directions moving. If one thread wrote first and read later, both ends
    // could fill their buffers and wait for each other for ever. The results are read after the
    // inner block, which relies on a Task's destructor waiting for its body.
    base::Task stack_writer([&](const base::Context&) {
      stack_sent = testing::WritePattern(*c.stack, size, 11, In(seconds(400)));
      // The write side is closed only after a full write; that is the end of stream the kernel's
      // reader runs to.
      if (stack_sent) (void)c.stack->CloseWrite();
    });
    base::Task stack_reader([&](const base::Context&) {
      stack_got = testing::ReadAll(*c.stack, stack_got_size, In(seconds(400)));
    });
    base::Task kernel_writer([&](const base::Context&) {
      // The two directions use different seeds, 11 and 13, so bytes that came back to their own
      // sender would not match. The shutdown follows even a failed write, so the stack's reader
      // still gets an end of stream.
      kernel_sent = testing::WritePatternFd(c.kernel.get(), size, 13);
      ::shutdown(c.kernel.get(), SHUT_WR);
    });
    base::Task kernel_reader([&](const base::Context&) {
      kernel_got = testing::ReadAllFd(c.kernel.get(), kernel_got_size);
    });
  }
  ASSERT_TRUE(stack_sent.has_value()) << stack_sent.error().Message();
  ASSERT_TRUE(kernel_sent.has_value()) << kernel_sent.error().Message();
  ASSERT_TRUE(stack_got.has_value()) << stack_got.error().Message();
  ASSERT_TRUE(kernel_got.has_value()) << kernel_got.error().Message();
  EXPECT_EQ(kernel_got_size, size);
  EXPECT_EQ(stack_got_size, size);
  // Each received hash is compared with the one computed by the writer at the other end, so the
  // two pairs cross over.
  EXPECT_EQ(*kernel_got, *stack_sent);
  EXPECT_EQ(*stack_got, *kernel_sent);
}

// The same row drives two tests: one applies `impairment` in the pump, the other hands `netem` to
// the kernel.
struct Row {
  Impairment impairment;
  const char* netem;  // the same impairment for the kernel's netem; nullptr: none expresses it
};

// A row's position is its test parameter and part of its seed, so inserting a row in the middle
// changes the drops of those after it. The two forms are meant to match: a loss of 0.05 is 5%, and
// netem's "reorder 90%" with a delay sends about nine packets in ten at once and the tenth 1 ms
// late, beside reorder_every = 10.
const Row kRows[] = {
    {{.name = "none"}, nullptr},
    {{.name = "loss", .loss = 0.05}, "loss 5%"},
    {{.name = "reorder", .reorder_every = 10}, "delay 1ms reorder 90% 50%"},
    {{.name = "duplicate", .duplicate = 0.05}, "duplicate 5%"},
    {{.name = "delay_loss", .loss = 0.01, .delay = milliseconds(20)}, "delay 20ms loss 1%"},
    {{.name = "outage", .outage_after = 3000, .outage = seconds(3)}, nullptr},
};

// With the 400-second deadlines in TransferBothWays, 16 MiB still passes at an average of about 41
// KiB/s each way. A larger size needs longer deadlines.
constexpr size_t kTransferSize = 16 * 1024 * 1024;

// The parameter is a row index and whether the stack dials. An index, unlike a Row, can also give
// the seed and the test's name.
class ImpairmentNetnsTest : public ::testing::TestWithParam<std::tuple<size_t, bool>> {};

TEST_P(ImpairmentNetnsTest, SixteenMiBEachWayWithMatchingHashes) {
  const auto& [index, stack_dials] = GetParam();
  const Row& row = kRows[index];
  KernelPeer peer;
  ASSERT_TRUE(peer.Ready()) << peer.Error();
  // The seed is the row's: a failing row replays the same drops.
  peer.StartPump(row.impairment, row.impairment, 1000 + index);
  // The pump is already impaired at this point, so the handshake has to survive the row's losses
  // too.
  auto c = Connect(peer, stack_dials);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  TransferBothWays(*c, kTransferSize);
  // Recorded in the test report for comparison between runs; nothing is asserted about it.
  RecordProperty("retransmits", std::to_string(peer.stack().GetStats().retransmits));
}

TEST_P(ImpairmentNetnsTest, SameRowsThroughNetem) {
  const auto& [index, stack_dials] = GetParam();
  const Row& row = kRows[index];
  if (row.netem == nullptr) GTEST_SKIP() << "netem has no form of row " << row.impairment.name;
  KernelPeer peer;
  ASSERT_TRUE(peer.Ready()) << peer.Error();
  // A root qdisc acts on what the kernel sends into the device, so only packets towards the stack
  // are impaired here, while the pump in the test above impairs both directions.
  std::vector<std::string> argv = {"tc", "qdisc", "add", "dev", testing::kTunName, "root", "netem"};
  // tc expects each word as an argument of its own: "delay 20ms loss 1%" adds four entries to the
  // seven above.
  for (auto word : std::views::split(std::string_view(row.netem), ' ')) {
    argv.emplace_back(word.begin(), word.end());
  }
  if (auto added = peer.Exec(argv); !added) {
    // Only a kernel without netem is a reason to skip. Any other failure of tc, such as a
    // malformed row, fails the test.
    if (added.error().Message().find("qdisc kind is unknown") != std::string::npos) {
      GTEST_SKIP() << "this kernel has no netem";
    }
    FAIL() << added.error().Message();
  }
  // The pump runs without impairment, so the row's effect comes from netem alone and is not
  // applied twice.
  peer.StartPump();
  auto c = Connect(peer, stack_dials);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  TransferBothWays(*c, kTransferSize);
}

// Six rows by two dialling sides give twelve cases for each test above. Through netem, four of
// them skip, because the rows "none" and "outage" have no netem form.
INSTANTIATE_TEST_SUITE_P(Rows, ImpairmentNetnsTest,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kRows)),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so a row's name must keep to them. Row 1 with the stack
                           // dialling becomes "loss_StackDials".
                           return std::string(kRows[std::get<0>(info.param)].impairment.name) +
                                  (std::get<1>(info.param) ? "_StackDials" : "_KernelDials");
                         });

class KernelNetnsTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can use peer_ without
  // checking it again.
  void SetUp() override {
    ASSERT_TRUE(peer_.Ready()) << peer_.Error();
    peer_.StartPump();
  }
  // The kernel's view of its connection to the stack.
  std::string KernelSocketInfo() {
    auto out = peer_.Exec({"ss", "-tin", "dst", testing::kStackAddress});
    // A failure of ss is returned as text, so it shows up in the message of the check that uses
    // it.
    return out ? *out : out.error().Message();
  }
  KernelPeer peer_;
};

TEST_F(KernelNetnsTest, StoppedStackReaderClosesTheKernelsWindowAndReadingResumesIt) {
  auto c = Connect(peer_, /*stack_dials=*/true);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  constexpr size_t kSize = 4 * 1024 * 1024;  // past both send and receive buffers
  base::Result<uint64_t> sent = 0;
  // Atomic because the test reads it while the writer still runs. `sent` is a plain variable and
  // may be read only after WaitFor.
  std::atomic<bool> done{false};
  base::Task writer([&](const base::Context&) {
    sent = testing::WritePatternFd(c->kernel.get(), kSize, 3);
    ::shutdown(c->kernel.get(), SHUT_WR);
    done = true;
  });
  // The kernel's send window, as it holds it from our advertisements.
  auto snd_wnd = [&] {
    tcp_info info{};
    socklen_t len = sizeof(info);
    ::getsockopt(c->kernel.get(), IPPROTO_TCP, TCP_INFO, &info, &len);
    // This is the last window the stack advertised, so 0 means the kernel may send no more data.
    return info.tcpi_snd_wnd;
  };
  EXPECT_TRUE(base::testing::Eventually([&] { return snd_wnd() == 0; }, seconds(20)))
      << KernelSocketInfo();
  // ss prints this field once the sender has spent time held back by the receiver's window, which
  // tells this stall from one caused by congestion control.
  EXPECT_THAT(KernelSocketInfo(), ::testing::HasSubstr("rwnd_limited"));
  EXPECT_FALSE(done.load());
  size_t got_size = 0;
  // Reading frees the stack's buffer, and the stack then has to announce the new room or the
  // kernel's writer stays stuck. ReadAll goes on until the writer's shutdown arrives.
  auto got = testing::ReadAll(*c->stack, got_size, In(seconds(60)));
  ASSERT_TRUE(writer.WaitFor(seconds(60)));
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, *sent);
  EXPECT_EQ(got_size, kSize);
}

TEST_F(KernelNetnsTest, StoppedKernelReaderBlocksWriteThePersistTimerProbesAndItResumes) {
  auto c = Connect(peer_, /*stack_dials=*/false);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // Shrinking the receive buffer makes the kernel's window shut after little data. Linux doubles
  // the value it is given, so 8192 becomes 16384.
  int small = 8192;
  ::setsockopt(c->kernel.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  constexpr size_t kSize = 4 * 1024 * 1024;
  base::Result<uint64_t> sent = 0;
  std::atomic<bool> done{false};
  base::Task writer([&](const base::Context&) {
    sent = testing::WritePattern(*c->stack, kSize, 5, In(seconds(120)));
    (void)c->stack->CloseWrite();
    done = true;
  });
  // The kernel's window shuts, Write blocks, and the probes keep asking.
  EXPECT_TRUE(base::testing::Eventually([&] { return peer_.stack().GetStats().window_probes >= 2; },
                                        seconds(30)));
  EXPECT_FALSE(done.load());
  size_t got_size = 0;
  // Nobody read on the kernel side until now. Draining the socket opens the window, and the
  // blocked Write has to carry on from there.
  auto got = testing::ReadAllFd(c->kernel.get(), got_size);
  ASSERT_TRUE(writer.WaitFor(seconds(60)));
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, *sent);
  EXPECT_EQ(got_size, kSize);
}

// Writes `text` and reads it at the other end, each way once.
void ExpectEcho(Connected& c) {
  // A failed ASSERT here returns from this helper only; the calling test goes on with the failure
  // recorded.
  ASSERT_EQ(c.stack->Write(base::AsSpan("ping"), In(seconds(10))).value_or(0), 4u);
  char buf[16];
  ASSERT_EQ(::recv(c.kernel.get(), buf, sizeof(buf), 0), 4);
  ASSERT_EQ(::send(c.kernel.get(), "pong", 4, 0), 4);
  uint8_t in[16];
  auto n = c.stack->Read(in, In(seconds(10)));
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(base::AsString(std::span(in).first(*n)), "pong");
}

// The cases share one peer and run in order. Each block drops its connection before the next one
// begins.
TEST_F(KernelNetnsTest, ClosingCases) {
  char buf[16];
  uint8_t in[16];
  {
    SCOPED_TRACE("the stack closes first: the kernel reads the end, the stack waits in TIME-WAIT");
    auto c = Connect(peer_, true);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    ExpectEcho(*c);
    c->stack->Close();
    EXPECT_EQ(::recv(c->kernel.get(), buf, sizeof(buf), 0), 0);
    // The kernel sends its own FIN only when the descriptor closes. The stack needs that FIN to
    // finish its side, after which the count can fall to 0.
    c->kernel.reset();
    EXPECT_TRUE(base::testing::Eventually([&] { return peer_.stack().GetStats().connections == 0; },
                                          seconds(10)));
  }
  {
    SCOPED_TRACE("the kernel closes first: the stack reads the end and its close is acknowledged");
    auto c = Connect(peer_, false);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    ExpectEcho(*c);
    ::shutdown(c->kernel.get(), SHUT_WR);
    // An end of stream reads as 0 bytes, so a failed read is turned into 99, which cannot be
    // mistaken for it.
    EXPECT_EQ(c->stack->Read(in, In(seconds(10))).value_or(99), 0u);
    c->stack->Close();
    EXPECT_EQ(::recv(c->kernel.get(), buf, sizeof(buf), 0), 0);
    EXPECT_TRUE(base::testing::Eventually([&] { return peer_.stack().GetStats().connections == 0; },
                                          seconds(10)));
  }
  {
    SCOPED_TRACE("a half-closed stack connection still receives");
    auto c = Connect(peer_, true);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    // CloseWrite ends the sending direction alone; Close in its place would also give up the
    // receiving side tested below.
    ASSERT_TRUE(c->stack->CloseWrite().has_value());
    EXPECT_EQ(::recv(c->kernel.get(), buf, sizeof(buf), 0), 0);
    ASSERT_EQ(::send(c->kernel.get(), "late", 4, 0), 4);
    ::shutdown(c->kernel.get(), SHUT_WR);
    size_t size = 0;
    auto got = testing::ReadAll(*c->stack, size, In(seconds(10)));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(size, 4u);
  }
  {
    SCOPED_TRACE("simultaneous close: both FINs cross on a stopped link");
    auto c = Connect(peer_, false);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    // With the pump stopped neither FIN can arrive, so both ends are sure to have closed before
    // seeing the other's. CloseWrite must therefore return without waiting for an acknowledgement.
    peer_.StopPump();
    ::shutdown(c->kernel.get(), SHUT_WR);
    ASSERT_TRUE(c->stack->CloseWrite().has_value());
    peer_.StartPump();
    EXPECT_EQ(c->stack->Read(in, In(seconds(10))).value_or(99), 0u);
    EXPECT_EQ(::recv(c->kernel.get(), buf, sizeof(buf), 0), 0);
  }
  {
    SCOPED_TRACE("a dial to a closed kernel port is refused at once");
    auto t0 = base::RealClock().Now();
    auto c = peer_.stack().Dial(base::Background(), testing::kKernelAddress, 1, In(seconds(30)));
    ASSERT_FALSE(c.has_value());
    EXPECT_THAT(c.error().Message(), ::testing::HasSubstr("connection refused"));
    // The limit is far below the dial's 30-second deadline, so a dial that merely timed out could
    // not pass as a refusal.
    EXPECT_LT(base::RealClock().Now() - t0, seconds(5));
  }
  {
    SCOPED_TRACE("a kernel connect to an unused stack port is reset");
    auto c = testing::KernelConnect(peer_, 4444);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(base::IsErrno(c.error(), ECONNREFUSED)) << c.error().Message();
  }
}

// Lines of tshark's output that describe packets, not its warnings about running as root.
size_t PacketLines(const std::string& out) {
  size_t n = 0;
  for (auto line : std::views::split(std::string_view(out), '\n')) {
    std::string_view l(line.begin(), line.end());
    // Splitting "a\nb\n" gives "a", "b" and an empty piece, which must not count. Any other
    // warning would be counted as a packet.
    if (!l.empty() && !l.starts_with("Running as user")) ++n;
  }
  return n;
}

TEST_F(KernelNetnsTest, KernelSeesMss1240AndTsharkFindsNoMalformedPacket) {
  if (base::testing::FindProgram("tshark").empty()) GTEST_SKIP() << "tshark is not installed";
  base::testing::TempDir dir;
  const std::string capture = dir.Path() + "/tun.pcap";
  // tshark has to run inside the peer's namespace, since the TUN device exists only there.
  auto child = base::testing::SpawnWithOutput(
      // It stops by itself after the packets counted, all of them written out.
      {"ip", "netns", "exec", peer_.ns(), "tshark", "-i", testing::kTunName, "-c", "1500", "-w",
       capture},
      base::testing::CapturedOutput::kStdoutAndStderr);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  std::string started;
  // Without this wait the handshake could pass before the capture begins, and the MSS check on the
  // SYN-ACK would find nothing. The text accumulates in `started` because the phrase may arrive
  // split over two reads.
  while (started.find("Capture started") == std::string::npos) {
    auto more = base::testing::ReadOutput(child->output.get(), In(seconds(20)), started);
    ASSERT_TRUE(more.has_value() && *more) << started;
  }
  // The kernel dials, so the stack answers with a SYN-ACK, whose MSS option is checked further
  // down.
  auto c = Connect(peer_, false);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  int mss = 0;
  socklen_t len = sizeof(mss);
  ASSERT_EQ(::getsockopt(c->kernel.get(), IPPROTO_TCP, TCP_MAXSEG, &mss, &len), 0);
  // The segment size the kernel uses: our MSS 1240 less the timestamps option in each segment.
  EXPECT_EQ(mss, 1240 - int(kTimestampsOptionSize));
  // 1 MiB at no more than 1240 bytes a segment is at least 846 segments each way, 1692 in both,
  // which is past the 1500 packets tshark waits for. A smaller transfer could leave it running.
  TransferBothWays(*c, 1024 * 1024);
  c->stack->Close();
  c->kernel.reset();
  std::string rest;
  // Reading on to the end of the output keeps tshark from blocking on a full pipe. The capture is
  // opened only after the process has exited.
  while (base::testing::ReadOutput(child->output.get(), In(seconds(20)), rest).value_or(false)) {
  }
  base::testing::WaitForExit(child->pid);
  // The two checksum options have to be switched on, or tshark leaves the checksums unverified and
  // the filter, where status 0 means bad, matches nothing.
  auto bad = base::testing::RunCommand(
      {"tshark", "-r", capture, "-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE",
       "-Y", "_ws.malformed || ip.checksum.status == 0 || tcp.checksum.status == 0"});
  ASSERT_TRUE(bad.has_value()) << bad.error().Message();
  EXPECT_EQ(PacketLines(*bad), 0u) << *bad;
  auto syn_mss = base::testing::RunCommand({"tshark", "-r", capture, "-Y",
                                            "ip.src == 100.64.0.2 && tcp.flags.syn == 1", "-T",
                                            "fields", "-e", "tcp.options.mss_val"});
  ASSERT_TRUE(syn_mss.has_value()) << syn_mss.error().Message();
  // The newline closes the value, so an MSS of 12400 would not match.
  EXPECT_THAT(*syn_mss, ::testing::HasSubstr("1240\n")) << "the MSS our SYN-ACK offered";
  auto all = base::testing::RunCommand({"tshark", "-r", capture, "-Y", "tcp.len > 1000"});
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  // An empty capture would also show no bad packet, so this makes sure there was a transfer to
  // inspect.
  EXPECT_GT(PacketLines(*all), 100u)
      << "the capture holds the transfer: "
      << base::testing::RunCommand({"tshark", "-r", capture, "-c", "20"}).value_or("?");
}

TEST_F(KernelNetnsTest, HttpClientOverTheStacksDialerGetsTheKernelServersBody) {
  auto listener = peer_.KernelListen(8080);
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  // A body of 100000 bytes needs at least 81 segments of 1240, so the client has to put the
  // response together from many reads.
  const std::string body(100000, 'z');
  std::string request;
  base::Task server([&](const base::Context&) {
    auto conn = testing::KernelAccept(listener->get());
    if (!conn) return;
    char buf[4096];
    // The request may arrive in pieces, so the loop reads until the blank line that ends the
    // headers. If the connection ends first, the task returns without an answer and the client's
    // call shows the failure.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(conn->get(), buf, sizeof(buf), 0);
      if (n <= 0) return;
      request.append(buf, size_t(n));
    }
    // Content-Length tells the client where the body ends. MSG_NOSIGNAL on the send makes a client
    // that has already gone an error and not a SIGPIPE that kills the test process.
    std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
    (void)!::send(conn->get(), response.data(), response.size(), MSG_NOSIGNAL);
  });
  // The client opens its connections through the stack's dialer, so the request crosses the TUN
  // device and does not use the host's own sockets.
  util::HTTPClient client(seconds(30), peer_.stack().Dialer());
  util::HTTPRequest request_out;
  request_out.method = "GET";
  request_out.url = "http://100.64.0.1:8080/hello";
  auto got = client.Do(request_out);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, body);
  // `request` belongs to the server task until it has finished, so this wait comes before the last
  // check.
  ASSERT_TRUE(server.WaitFor(seconds(10)));
  EXPECT_THAT(request, ::testing::StartsWith("GET /hello HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace zerla::tcpip
