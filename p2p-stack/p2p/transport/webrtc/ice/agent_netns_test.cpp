// Our controlling agent against an independent full ICE agent (python3-aioice, controlled), in
// two namespaces joined by a veth pair, with the exchange captured and decoded by tshark's STUN
// dissector. Needs root; real time only as a watchdog.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testing/command.h"
#include "base/testing/netns.h"
#include "base/testing/temp_dir.h"
#include "p2p-stack/multiformats/testing/test_files.h"
#include "p2p-stack/p2p/transport/webrtc/ice/agent.h"
#include "p2p-stack/p2p/transport/webrtc/ice/testing/agent_harness.h"

namespace p2p::webrtc::ice {
namespace {

using namespace std::chrono_literals;
namespace bt = base::testing;

// This bounds one wait, not the whole test: ReadLine takes a new deadline on each call, so several
// slow steps may add up to more than 30 s.
constexpr base::Duration kWatchdog = 30s;

// Reads from a child's output until it holds a line ending.
base::Result<std::string> ReadLine(int fd, std::string& buffer) {
  // Taken once, ahead of the loop, so a child that trickles bytes without a line ending cannot
  // push the deadline back.
  const base::Time deadline = base::RealClock().Now() + kWatchdog;
  for (;;) {
    // The buffer is searched before the descriptor is read, because one read may bring several
    // lines. With "connected\nechoed 13\n" buffered, this call returns "connected" and the next
    // returns "echoed 13" without reading. Callers must therefore pass the same buffer for every
    // line of one child.
    if (const size_t nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    auto more = bt::ReadOutput(fd, deadline, buffer);
    if (!more) return std::unexpected(more.error());
    // False without an error is taken as the end of the output; the unfinished line goes into the
    // message, since it often tells why the child stopped.
    if (!*more) return std::unexpected(base::Error("output ended: " + buffer));
  }
}

// The tab-separated rows of tshark's field output; its other lines (the warning about running as
// root) are not rows, as each row starts with the frame number.
std::vector<std::vector<std::string>> FrameRows(const std::string& output) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] < '0' || line[0] > '9') continue;
    std::vector<std::string> cells;
    std::istringstream items(line);
    for (std::string cell; std::getline(items, cell, '\t');) cells.push_back(cell);
    rows.push_back(std::move(cells));
  }
  return rows;
}

// The order of the steps is forced by what they need: the capture must run before the first check,
// the peer needs the port of our gathered socket, and our agent needs the credentials and address
// that the peer prints.
TEST(IceAgentNetnsTest, ConnectsToAnIndependentControlledAgentAndDecodesCleanly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  bt::NetnsFixture net;
  auto ours = net.AddNamespace("ice-a");
  auto theirs = net.AddNamespace("ice-b");
  ASSERT_TRUE(ours && theirs);
  ASSERT_TRUE(net.AddVeth(*ours, "va", *theirs, "vb").has_value());
  ASSERT_TRUE(net.AddAddress(*ours, "va", "10.77.0.1/24").has_value());
  ASSERT_TRUE(net.AddAddress(*theirs, "vb", "10.77.0.2/24").has_value());
  ASSERT_TRUE(net.LinkUp(*ours, "va").has_value());
  ASSERT_TRUE(net.LinkUp(*theirs, "vb").has_value());
  bt::TempDir dir;
  const std::string pcap = dir.Path() + "/ice.pcapng";

  auto capture = bt::SpawnWithOutput(
      {"ip", "netns", "exec", *ours, "dumpcap", "-i", "va", "-f", "udp", "-w", pcap},
      bt::CapturedOutput::kStderr);
  ASSERT_TRUE(capture.has_value()) << capture.error().Message();
  std::string capture_log;
  // Waiting for this line keeps the first checks from being sent before the capture runs. It is
  // read from stderr, where dumpcap reports its progress.
  auto started = ReadLine(capture->output.get(), capture_log);  // "Capturing on 'va'"
  ASSERT_TRUE(started.has_value()) << started.error().Message();

  std::vector<std::shared_ptr<::quic::PacketConn>> sockets;
  // A socket stays in the network namespace it was created in, so only the gathering has to run
  // inside it; the agent can use the sockets from its own threads later. A failed assertion in the
  // lambda leaves just the lambda, and the empty list then stops the test at the null check of
  // veth_socket.
  ASSERT_TRUE(net.Run(*ours,
                      [&] {
                        auto gathered = GatherHostSockets(AF_INET);
                        ASSERT_TRUE(gathered.has_value()) << gathered.error().Message();
                        sockets = std::move(*gathered);
                      })
                  .has_value());
  std::shared_ptr<::quic::PacketConn> veth_socket;
  bool loopback = false;
  for (const auto& s : sockets) {
    if (s->LocalAddr().IPString() == "10.77.0.1") veth_socket = s;
    loopback = loopback || s->LocalAddr().IPString() == "127.0.0.1";
  }
  ASSERT_NE(veth_socket, nullptr);
  EXPECT_TRUE(loopback) << "loopback candidates are gathered too";

  // The peer gets these on its command line and the agent gets them as its local side, so both
  // must come from this one object.
  const Credentials local{.ufrag = "libp2p+webrtc+v1/netns", .pwd = "a password of 22+ chars"};
  const std::string script =
      multiformats::testing::TestDataPath(__FILE__, "controlled_peer.py").string();
  auto peer = bt::SpawnWithOutput(
      {"ip", "netns", "exec", *theirs, "/usr/bin/python3", script, "10.77.0.2", local.ufrag,
       local.pwd, "10.77.0.1", std::to_string(veth_socket->LocalAddr().Port())},
      bt::CapturedOutput::kStdoutAndStderr);
  ASSERT_TRUE(peer.has_value()) << peer.error().Message();
  std::string peer_log;
  auto hello = ReadLine(peer->output.get(), peer_log);
  ASSERT_TRUE(hello.has_value()) << hello.error().Message();
  std::istringstream fields(*hello);
  Credentials remote;
  std::string host;
  uint16_t port = 0;
  // Extraction splits at white space, so the four fields must not contain any. A missing field or
  // a port above 65535 sets the fail state tested next.
  fields >> remote.ufrag >> remote.pwd >> host >> port;
  ASSERT_FALSE(fields.fail()) << *hello;

  // Both logs are declared before the agent and so outlive it. An assertion that leaves the test
  // early still destroys the agent, whose Close reports a last state through the callback.
  testing::StateLog states;
  testing::DataLog data;
  auto agent = Agent::NewControlling(AgentConfig{.local = local,
                                                 .remote = remote,
                                                 .timeouts = {},
                                                 .clock = &base::RealClock(),
                                                 .on_state = states.Callback(),
                                                 .on_data = data.Callback()},
                                     sockets, *base::Endpoint::FromIP(host, port));
  ASSERT_TRUE(agent.has_value()) << agent.error().Message();
  ASSERT_TRUE(states.WaitFor(ConnectionState::kConnected, kWatchdog));
  EXPECT_EQ((*agent)->SelectedPair()->local, veth_socket->LocalAddr());
  auto connected = ReadLine(peer->output.get(), peer_log);
  ASSERT_TRUE(connected.has_value()) << connected.error().Message();
  EXPECT_EQ(*connected, "connected");

  // These 13 bytes give the "echoed 13" expected below. The first, 'p', is 0x70 with top bits 01,
  // while a STUN message starts with 00.
  const base::Bytes ping = {'p', 'i', 'n', 'g', ' ', 'o', 'v', 'e', 'r', ' ', 'i', 'c', 'e'};
  ASSERT_TRUE((*agent)->Write(ping).has_value());
  EXPECT_EQ(data.Next(kWatchdog), ping);
  auto echoed = ReadLine(peer->output.get(), peer_log);
  EXPECT_TRUE(echoed.has_value() && *echoed == "echoed 13") << peer_log;
  EXPECT_EQ(bt::WaitForExit(peer->pid), 0) << peer_log;
  (*agent)->Close();

  ::kill(capture->pid, SIGINT);
  // The file is complete once dumpcap has exited, so tshark must not read it earlier.
  bt::WaitForExit(capture->pid);
  auto all = bt::RunCommand({"tshark", "-r", pcap, "-n"});
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  auto malformed = bt::RunCommand(
      {"tshark", "-r", pcap, "-Y", "_ws.malformed", "-T", "fields", "-e", "frame.number"});
  ASSERT_TRUE(malformed.has_value()) << malformed.error().Message();
  EXPECT_TRUE(FrameRows(*malformed).empty()) << *all;
  // Type 0x0001 is a Binding request. tshark joins the repeated attribute types of a frame with
  // commas inside one cell, which lets the loop test the end of that cell for MESSAGE-INTEGRITY
  // followed by FINGERPRINT.
  auto checks = bt::RunCommand({"tshark", "-r", pcap, "-Y", "stun.type == 0x0001", "-T", "fields",
                                "-e", "frame.number", "-e", "ip.src", "-e", "stun.att.type"});
  ASSERT_TRUE(checks.has_value()) << checks.error().Message();
  int ours_seen = 0;
  int theirs_seen = 0;
  for (const std::vector<std::string>& row : FrameRows(*checks)) {
    ASSERT_EQ(row.size(), 3u);
    SCOPED_TRACE(row[0]);
    // The last two attributes of every check, in this order.
    EXPECT_TRUE(row[2].ends_with("0x0008,0x8028")) << row[2];
    (row[1] == "10.77.0.1" ? ours_seen : theirs_seen)++;
  }
  // A lower bound, as retransmissions may add more requests. The peer is controlled but a full
  // agent, so it sends checks as well.
  EXPECT_GE(ours_seen, 2) << "a check and its nomination\n" << *all;
  EXPECT_GE(theirs_seen, 1) << *all;
}

}  // namespace
}  // namespace p2p::webrtc::ice
