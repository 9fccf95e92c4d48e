/*
 * Runs real mdnsService nodes in two network namespaces joined by a veth pair and checks what they
 * find, what they ignore and how Close behaves. SetUp builds the link for each test, Start brings
 * up a node in one namespace with a FakeHost and a RecordingNotifee, and Finds waits on that
 * notifee. Two tests also use dnssd::MdnsConn directly, one to send crafted records and one to
 * capture packets for tshark. Without root the tests are skipped.
 */
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/task.h"
#include "base/testing/command.h"
#include "base/testing/netns.h"
#include "base/testing/temp_dir.h"
#include "p2p-stack/dnssd/mdns_conn.h"
#include "p2p-stack/p2p/discovery/mdns/mdns.h"
#include "p2p-stack/p2p/discovery/mdns/testing/fake_host.h"

namespace p2p::mdns {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::RecordingNotifee;

std::vector<multiaddr::Multiaddr> Addrs(const std::vector<std::string>& texts) {
  std::vector<multiaddr::Multiaddr> out;
  for (const std::string& text : texts) out.push_back(multiaddr::Multiaddr::Parse(text).value());
  return out;
}

// Two of the addresses share one IPv4 host and the last has no IP at all. The mix exercises both
// the filter on TXT strings in startServer and the choice of one address per family in
// HostAddresses.
std::vector<std::string> ListenAddrs(const std::string& v4, const std::string& v6) {
  return {"/ip4/" + v4 + "/udp/4001/quic-v1", "/ip6/" + v6 + "/udp/4001/quic-v1",
          "/ip4/" + v4 + "/tcp/4002", "/p2p-circuit"};
}

// Two namespaces on one link (a veth pair, multicast-capable), with IPv4 and IPv6 addresses.
class MdnsNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps gtest from running the test body, which would otherwise use
    // namespaces that do not exist.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its own namespaces";
    a_ = netns_.AddNamespace("mdns-a").value();
    b_ = netns_.AddNamespace("mdns-b").value();
    ASSERT_TRUE(netns_.AddVeth(a_, "va", b_, "vb").has_value());
    // Both ends get addresses from the same two subnets, so the nodes reach each other directly
    // and no routes are needed.
    for (auto [ns, link, v4, v6] : {std::tuple{a_, "va", "10.77.0.1/24", "fd00:77::1/64"},
                                    std::tuple{b_, "vb", "10.77.0.2/24", "fd00:77::2/64"}}) {
      ASSERT_TRUE(netns_.AddAddress(ns, link, v4).has_value());
      ASSERT_TRUE(netns_.AddAddress(ns, link, v6).has_value());
      ASSERT_TRUE(netns_.LinkUp(ns, link).has_value());
    }
  }

  // The service is declared last and so destroyed first: its tasks are joined while the node still
  // holds the host and the notifee.
  struct Node {
    std::shared_ptr<FakeHost> host;
    std::shared_ptr<RecordingNotifee> notifee = std::make_shared<RecordingNotifee>();
    std::unique_ptr<mdnsService> service;
  };

  // A node started inside `ns`: its sockets and tasks stay there.
  Node Start(const std::string& ns, const std::string& type, std::vector<std::string> addrs) {
    Node node{.host = FakeHost::Make(addrs), .service = nullptr};
    node.service = NewMdnsService(node.host, type, node.notifee);
    auto ran = netns_.Run(ns, [&] {
      // A failed ASSERT leaves just this lambda. Start still returns the node, and the test goes
      // on with the failure recorded.
      auto started = node.service->Start();
      ASSERT_TRUE(started.has_value()) << started.error().Message();
    });
    EXPECT_TRUE(ran.has_value());
    return node;
  }

  // Waits up to 10 seconds for a report about `id`, because discovery runs on other tasks and has
  // no fixed moment of completion.
  static bool Finds(Node& node, const peer::ID& id) {
    return node.notifee->WaitFor(
        [&](const std::vector<peer::AddrInfo>& found) {
          return std::ranges::any_of(found, [&](const peer::AddrInfo& i) { return i.ID == id; });
        },
        10s);
  }

  base::testing::NetnsFixture netns_;
  std::string a_;
  std::string b_;
};

TEST_F(MdnsNetnsTest, NodesOfOneTypeFindEachOtherAndNeverThemselves) {
  Node a = Start(a_, "_zt._udp", ListenAddrs("10.77.0.1", "fd00:77::1"));
  Node b = Start(b_, "_zt._udp", ListenAddrs("10.77.0.2", "fd00:77::2"));
  ASSERT_TRUE(Finds(a, b.host->ID()));
  ASSERT_TRUE(Finds(b, a.host->ID()));
  // Looks at each report so far, not just the one waited for, so a node that reported itself would
  // fail here.
  for (const peer::AddrInfo& info : a.notifee->Found()) {
    EXPECT_EQ(info.ID, b.host->ID());
    // The IP-based addresses, without the peer ID; the relay address is not announced.
    EXPECT_EQ(info.Addrs, Addrs({"/ip4/10.77.0.2/udp/4001/quic-v1",
                                 "/ip6/fd00:77::2/udp/4001/quic-v1", "/ip4/10.77.0.2/tcp/4002"}));
  }
  for (const peer::AddrInfo& info : b.notifee->Found()) EXPECT_EQ(info.ID, a.host->ID());
  EXPECT_TRUE(a.service->Close().has_value());
  EXPECT_TRUE(b.service->Close().has_value());
}

// Three types share the link. "_one" and the default each have a node on both sides, while "_two"
// has a single node and must find nobody.
TEST_F(MdnsNetnsTest, TypesKeepNodesApartAndAnEmptyTypeIsTheDefault) {
  Node a_one = Start(a_, "_one._udp", ListenAddrs("10.77.0.1", "fd00:77::1"));
  Node a_default = Start(a_, "", ListenAddrs("10.77.0.1", "fd00:77::1"));
  Node b_one = Start(b_, "_one._udp", ListenAddrs("10.77.0.2", "fd00:77::2"));
  Node b_default = Start(b_, "_p2p._udp", ListenAddrs("10.77.0.2", "fd00:77::2"));
  Node b_two = Start(b_, "_two._udp", ListenAddrs("10.77.0.2", "fd00:77::2"));
  // The expected finds come first: they show that announcements cross the link, so the silence
  // checked below means that types are kept apart and not that nothing was delivered.
  ASSERT_TRUE(Finds(a_one, b_one.host->ID()));
  ASSERT_TRUE(Finds(a_default, b_default.host->ID()));
  ASSERT_TRUE(Finds(b_default, a_default.host->ID()));
  std::this_thread::sleep_for(1s);  // room for a wrong delivery to show
  EXPECT_FALSE(a_one.notifee->Saw(b_default.host->ID()));
  EXPECT_FALSE(a_default.notifee->Saw(b_one.host->ID()));
  EXPECT_TRUE(b_two.notifee->Found().empty());
}

// A sender of crafted announcements on the link, and what a browsing node makes of them.
TEST_F(MdnsNetnsTest, CraftedAnnouncementsAreReadStringByString) {
  Node a = Start(a_, "_zt._udp", ListenAddrs("10.77.0.1", "fd00:77::1"));
  std::vector<std::shared_ptr<FakeHost>> peers;
  // These hosts run no service; they just supply valid peer IDs for the crafted addresses.
  for (int i = 0; i < 4; ++i) peers.push_back(FakeHost::Make({}));
  auto p2p = [&](int i) { return "/p2p/" + peers[static_cast<size_t>(i)]->ID().String(); };
  std::optional<dnssd::MdnsConn> sender;
  // Opened inside b_ so that its socket belongs to that end of the link. The optional lets the
  // connection outlive the call to Run.
  ASSERT_TRUE(
      netns_.Run(b_, [&] { sender.emplace(dnssd::MdnsConn::Open(true).value()); }).has_value());
  multiaddr::DnsMessage crafted{.flags = multiaddr::kDnsFlagResponse};
  // Gathers the records of several instances into one message. They come from the responder's own
  // Records, so the TXT strings are the part under test.
  auto add = [&](const std::string& name, std::vector<std::string> txt) {
    dnssd::ServiceInstance instance{.instance = name,
                                    .service = "_zt._udp",
                                    .domain = "local",
                                    .host = name,
                                    .port = 4001,
                                    .addresses = {{10, 77, 0, 2}},
                                    .txt = std::move(txt)};
    for (auto& record : dnssd::Responder::Records(instance, 120, 4500)) {
      crafted.answers.push_back(std::move(record));
    }
  };
  // The string without the prefix is skipped and the next one still counts, so peer 0 is found.
  add("prefix", {"hello=1", "dnsaddr=/ip4/10.77.0.9/tcp/1" + p2p(0)});
  // The second address names no peer, which fails the conversion of the whole list, so peer 1 is
  // lost although its own address is well formed.
  add("nopeer", {"dnsaddr=/ip4/10.77.0.9/tcp/2" + p2p(1), "dnsaddr=/ip4/10.77.0.9/tcp/3"});
  // One instance that names two peers leads to two reports, each with its own address.
  add("twopeers",
      {"dnsaddr=/ip4/10.77.0.9/tcp/4" + p2p(2), "dnsaddr=/ip4/10.77.0.9/tcp/5" + p2p(3)});
  const base::Bytes wire = multiaddr::EncodeDnsMessage(crafted).value();
  // Multicast datagrams can be lost, or sent before the browser listens, so the message is
  // repeated up to 10 times, 300 ms apart. Seeing peer 3, from the last instance, ends the loop
  // early.
  for (int i = 0; i < 10 && !a.notifee->Saw(peers[3]->ID()); ++i) {
    sender->Send(wire);
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(Finds(a, peers[0]->ID()));
  ASSERT_TRUE(Finds(a, peers[2]->ID()));
  ASSERT_TRUE(Finds(a, peers[3]->ID()));
  EXPECT_FALSE(a.notifee->Saw(peers[1]->ID()));  // an address without its peer drops the instance
  // Reports run concurrently and in no fixed order, so each is matched by its ID and not by its
  // place in the list.
  for (const peer::AddrInfo& info : a.notifee->Found()) {
    if (info.ID == peers[0]->ID()) {
      EXPECT_EQ(info.Addrs, Addrs({"/ip4/10.77.0.9/tcp/1"}));
    }
    if (info.ID == peers[3]->ID()) {
      EXPECT_EQ(info.Addrs, Addrs({"/ip4/10.77.0.9/tcp/5"}));
    }
  }
}

TEST_F(MdnsNetnsTest, CloseReturnsWhenTheBrowserCouldNotJoin) {
  // Without IPv6 on the link the responder announces over IPv4, but the browser, which needs
  // both families, never runs.
  ASSERT_TRUE(netns_.Exec(a_, {"sysctl", "-qw", "net.ipv6.conf.va.disable_ipv6=1"}).has_value());
  Node a = Start(a_, "_zt._udp", {"/ip4/10.77.0.1/udp/4001/quic-v1"});
  // Start has succeeded by now, and the results task is waiting on the channel. Close can return
  // because the browse task closes that channel even when Browse fails.
  EXPECT_TRUE(a.service->Close().has_value());
}

TEST_F(MdnsNetnsTest, CloseWaitsForTheReportsInProgress) {
  Node a = Start(a_, "_zt._udp", ListenAddrs("10.77.0.1", "fd00:77::1"));
  // Set before b starts, so that the first report about b is already caught.
  a.notifee->Hold();
  Node b = Start(b_, "_zt._udp", ListenAddrs("10.77.0.2", "fd00:77::2"));
  ASSERT_TRUE(Finds(a, b.host->ID()));  // and that report now waits
  // A value no count can have, so the 0 checked at the end must have been stored after Close
  // returned.
  int in_flight_after_close = -1;
  {
    // Close is expected to block, so it runs on a task of its own and leaves this thread free to
    // release the notifee.
    base::Task close([&](const base::Context&) {
      EXPECT_TRUE(a.service->Close().has_value());
      in_flight_after_close = a.notifee->InFlight();
    });
    EXPECT_FALSE(close.WaitFor(base::milliseconds(300))) << "Close left a report running";
    a.notifee->Release();
    ASSERT_TRUE(close.WaitFor(base::seconds(10)));
  }
  // The task was joined when its block ended, so nothing else writes the variable by now.
  EXPECT_EQ(in_flight_after_close, 0);
  EXPECT_TRUE(b.service->Close().has_value());
}

// The announcement as tshark's mDNS dissector reads it, from packets a listener on the link took.
TEST_F(MdnsNetnsTest, PacketsDecodeInTshark) {
  if (base::testing::FindProgram("tshark").empty()) {
    // CI's set-up installs it: there, a missing tshark is a broken set-up, not a reason to pass.
    if (const char* ci = std::getenv("CI"); ci != nullptr && *ci != '\0') {
      FAIL() << "tshark is not installed, though CI's scripts/setup installs it";
    }
    GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
  }
  // Opened before the node starts, or its first announcements could be missed.
  std::optional<dnssd::MdnsConn> listener;
  ASSERT_TRUE(
      netns_.Run(b_, [&] { listener.emplace(dnssd::MdnsConn::Open(false).value()); }).has_value());
  Node a = Start(a_, "_zt._udp", ListenAddrs("10.77.0.1", "fd00:77::1"));
  std::vector<base::Bytes> packets;
  // Receive may return before the deadline, so it is called again until the time is up. IPv6
  // packets are left out because the frames built below carry an IPv4 header.
  auto collect = [&](base::Duration d) {
    const base::Time until = base::RealClock().Now() + d;
    while (base::RealClock().Now() < until) {
      for (auto& received : listener->Receive(until)) {
        if (!received.ipv6) packets.push_back(std::move(received.message));
      }
    }
  };
  // The first window takes the announcement; the second, after Close, takes the goodbye.
  collect(2500ms);
  EXPECT_TRUE(a.service->Close().has_value());
  collect(500ms);

  base::testing::TempDir dir;
  const std::string pcap = dir.Path() + "/mdns.pcap";
  {
    std::ofstream out(pcap, std::ios::binary);
    // Writes in the host's byte order. A pcap reader works out the order from the magic number at
    // the front of the file.
    auto put32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // The pcap file header, whose fields must come in exactly this order and width: 4 + 2 + 2 + 4
    // * 4 = 24 bytes.
    put32(0xa1b2c3d4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(101);  // raw IP
    for (const base::Bytes& message : packets) {
      // 20 bytes of IPv4 header and 8 of UDP header: a message of 100 bytes gives a total of 128
      // and a UDP length of 108.
      const uint16_t total = static_cast<uint16_t>(20 + 8 + message.size());
      // The listener hands over bare DNS messages, so the IPv4 and UDP headers are rebuilt here
      // for tshark. Both ports are 5353 (0x14e9), by which its dissector knows mDNS, and a UDP
      // checksum of 0 means none over IPv4.
      base::Bytes frame = {0x45,
                           0,
                           static_cast<uint8_t>(total >> 8),
                           static_cast<uint8_t>(total),
                           0,
                           0,
                           0,
                           0,
                           255,
                           17,
                           0,
                           0,
                           10,
                           77,
                           0,
                           1,
                           224,
                           0,
                           0,
                           251,
                           0x14,
                           0xe9,
                           0x14,
                           0xe9,
                           static_cast<uint8_t>((total - 20) >> 8),
                           static_cast<uint8_t>(total - 20),
                           0,
                           0};
      frame.insert(frame.end(), message.begin(), message.end());
      // Each packet starts with a time stamp, left at zero, then the captured and the original
      // length, equal because nothing was cut.
      put32(0);
      put32(0);
      put32(static_cast<uint32_t>(frame.size()));
      put32(static_cast<uint32_t>(frame.size()));
      out.write(reinterpret_cast<const char*>(frame.data()),
                static_cast<std::streamsize>(frame.size()));
    }
  }
  // Prints one line per packet with eight fields in the order of the -e options. A ';' separates
  // fields and a '|' joins several values of one field; the parsing below depends on both.
  auto fields = base::testing::RunCommand({"tshark",
                                           "-r",
                                           pcap,
                                           "-Y",
                                           "mdns && dns.flags.response == 1",
                                           "-T",
                                           "fields",
                                           "-E",
                                           "separator=;",
                                           "-E",
                                           "aggregator=|",
                                           "-e",
                                           "dns.resp.name",
                                           "-e",
                                           "dns.resp.ttl",
                                           "-e",
                                           "dns.ptr.domain_name",
                                           "-e",
                                           "dns.srv.port",
                                           "-e",
                                           "dns.srv.target",
                                           "-e",
                                           "dns.txt",
                                           "-e",
                                           "dns.a",
                                           "-e",
                                           "dns.aaaa"});
  ASSERT_TRUE(fields.has_value()) << fields.error().Message();
  const std::string instance = a.service->PeerName();
  bool ptr = false;
  bool srv = false;
  bool txt = false;
  bool goodbye = false;
  std::istringstream lines(*fields);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, ';');) f.push_back(part);
    // getline yields no part for an empty last field, so a line can split into fewer than eight.
    // The resize makes every index used below valid.
    f.resize(8);
    // The flags add up over all lines, so the records need not arrive in the same packet.
    ptr = ptr || (f[0].find("_zt._udp.local") != std::string::npos &&
                  f[2] == instance + "._zt._udp.local");
    srv = srv || (f[3] == "4001" && f[4] == instance + ".local");
    txt = txt || f[5].find("dnsaddr=/ip4/10.77.0.1/udp/4001/quic-v1/p2p/" +
                           a.host->ID().String()) != std::string::npos;
    // The node listens on two IPv4 transports but has one IPv4 host, so a '|' here would mean that
    // the address was announced twice.
    EXPECT_EQ(f[6].find('|'), std::string::npos) << "more than one A record: " << line;
    EXPECT_EQ(f[7].find('|'), std::string::npos) << "more than one AAAA record: " << line;
    // mDNS withdraws records by sending them with a TTL of 0, so a goodbye shows as zeros alone,
    // such as "0|0|0". The test for empty keeps a packet without TTLs from counting.
    goodbye = goodbye || (!f[1].empty() && f[1].find_first_not_of("0|") == std::string::npos);
  }
  EXPECT_TRUE(ptr) << *fields;
  EXPECT_TRUE(srv) << *fields;
  EXPECT_TRUE(txt) << *fields;
  EXPECT_TRUE(goodbye) << *fields;
}

}  // namespace
}  // namespace p2p::mdns
