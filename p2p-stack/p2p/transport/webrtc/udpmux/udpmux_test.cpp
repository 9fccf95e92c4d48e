// The mux on loopback, fed by bare senders: over a plain IPv4, IPv6 and dual-stack socket, and
// over the non-QUIC share of a socket on which a QUIC connection runs at the same time.

#include "p2p-stack/p2p/transport/webrtc/udpmux/udpmux.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/random.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/security/tls/crypto.h"
#include "p2p-stack/p2p/transport/quicreuse/quic_multiaddr.h"
#include "p2p-stack/p2p/transport/quicreuse/reuse.h"
#include "p2p-stack/p2p/transport/quicreuse/testing/conn_manager.h"
#include "p2p-stack/p2p/transport/webrtc/ice/testing/stun_peer.h"
#include "p2p-stack/p2p/transport/webrtc/udpmux/muxed_connection.h"

namespace p2p::webrtc::udpmux {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using ice::testing::StunPeer;

constexpr base::Duration kWatchdog = 10s;

base::Endpoint At(std::string_view ip, uint16_t port) { return *base::Endpoint::FromIP(ip, port); }

// A binding request (or another class) with `username` as its USERNAME, none when nullopt.
base::Bytes Stun(std::optional<std::string> username,
                 ice::MessageClass cls = ice::MessageClass::kRequest) {
  ice::Message m;
  m.cls = cls;
  base::SecureRandom(m.id);
  if (username) {
    m.Add(ice::attr::kUsername,
          base::ByteSpan(reinterpret_cast<const uint8_t*>(username->data()), username->size()));
  }
  return ice::Encode(m);
}

base::Bytes Data(size_t n, uint8_t fill) { return base::Bytes(n, fill); }

::quic::handshake::TLSConfig QuicTLS(bool server) {
  auto identity = *tls::NewIdentity(*crypto::GenerateEd25519Key(crypto::SecureRandom)->priv);
  ::quic::handshake::TLSConfig config =
      server ? identity.BaseConfig() : identity.ConfigForPeer({}).Config;
  config.NextProtos = {"libp2p"};
  if (server) {
    config.GetConfigForClient = [identity](::quic::handshake::ClientHelloInfo&)
        -> base::Result<std::optional<::quic::handshake::TLSConfig>> {
      auto chosen = identity.ConfigForPeer({}).Config;
      chosen.NextProtos = {"libp2p"};
      return std::optional(std::move(chosen));
    };
  }
  return config;
}

// A mux on a loopback socket of its own, reading into `pool`; started unless told otherwise.
std::shared_ptr<UDPMux> LoopbackMux(base::BufferPool& pool, bool start = true) {
  auto socket = quicreuse::defaultListenUDP("udp4", At("127.0.0.1", 0));
  EXPECT_TRUE(socket.has_value());
  if (!socket) return nullptr;
  auto mux = NewUDPMux(*socket, pool);
  EXPECT_TRUE(mux.has_value());
  if (!mux) return nullptr;
  if (start) {
    EXPECT_TRUE((*mux)->Start().has_value());
  }
  return *mux;
}

// Where the mux reads, and the families it hears from.
struct SocketSetup {
  std::string name;
  std::string listen_ip;
  std::vector<std::string> sender_ips;  // the first is the main family
  bool shared_with_quic = false;
};

// Test names and failures show the setup by its name.
void PrintTo(const SocketSetup& s, std::ostream* os) { *os << s.name; }

class UDPMuxTest : public ::testing::TestWithParam<SocketSetup> {
 protected:
  void SetUp() override {
    const SocketSetup& s = GetParam();
    std::shared_ptr<::quic::PacketConn> socket;
    if (s.shared_with_quic) {
      quic_ = quicreuse::testing::NewTestConnManager();
      auto ln = quic_->ListenQUIC(*multiaddr::Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1"),
                                  QuicTLS(true), nullptr);
      ASSERT_TRUE(ln.has_value()) << ln.error().Message();
      quic_listener_ = *ln;
      auto pc = quic_->SharedNonQUICPacketConn("udp4", quic_listener_->Addr());
      ASSERT_TRUE(pc.has_value()) << pc.error().Message();
      socket = *pc;
      quic_client_ = quicreuse::testing::NewTestConnManager();
      quic_conn_ = DialQUIC();
      ASSERT_NE(quic_conn_, nullptr);
    } else {
      const auto local = At(s.listen_ip, 0);
      auto pc = quicreuse::defaultListenUDP(local.Family() == AF_INET ? "udp4" : "udp6", local);
      ASSERT_TRUE(pc.has_value()) << pc.error().Message();
      socket = *pc;
    }
    auto mux = NewUDPMux(socket);
    ASSERT_TRUE(mux.has_value());
    mux_ = *mux;
    ASSERT_TRUE(mux_->Start().has_value());
    listen_ = mux_->GetListenAddresses().front();
    if (s.shared_with_quic) AwaitSharedReads();
  }

  // The QUIC socket keeps its non-QUIC datagrams only once somebody has started reading them:
  // requests are sent until the mux has heard one, then a marker shows that the late copies
  // have been through too, and whatever they made is removed.
  void AwaitSharedReads() {
    StunPeer p = Peer();
    ASSERT_TRUE(Eventually([&] {
      Send(p, Stun("x:warmup"));
      return Next(10ms).has_value();
    }));
    mux_->RemoveConnByUfrag("warmup");
    StunPeer marker = Peer();
    Send(marker, Stun("x:marker"));
    for (;;) {
      auto c = Next();
      ASSERT_TRUE(c.has_value());
      mux_->RemoveConnByUfrag(c->Ufrag);
      if (c->Ufrag == "marker") break;
    }
    ASSERT_EQ(mux_->Tables(), TableSizes{});
  }

  void TearDown() override {
    if (mux_) {
      EXPECT_TRUE(mux_->Close().has_value());
    }
    if (quic_conn_) {
      // The QUIC connection lived through the test, and the listener still takes new ones.
      EXPECT_FALSE(quic_conn_->Context().IsDone());
      auto again = DialQUIC();
      EXPECT_NE(again, nullptr);
      if (again) (void)again->CloseWithError(0, "");
      (void)quic_conn_->CloseWithError(0, "");
    }
    if (quic_listener_) (void)quic_listener_->Close();
    if (quic_client_) (void)quic_client_->Close();
    if (quic_) (void)quic_->Close();
  }

  std::shared_ptr<::quic::Connection> DialQUIC() {
    auto to = quicreuse::ToQuicMultiaddr(quic_listener_->Addr(), ::quic::protocol::kVersion1);
    auto c = quic_client_->DialQUIC(base::WithTimeout(base::Background(), kWatchdog).first, *to,
                                    QuicTLS(false), nullptr);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? *c : nullptr;
  }

  // A sender of family `family` (0: the main one).
  StunPeer Peer(size_t family = 0) {
    auto p = StunPeer::Open(GetParam().sender_ips.at(family));
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }
  // The mux's address as `peer` reaches it.
  base::Endpoint Target(const StunPeer& peer) const {
    if (!listen_.IsUnspecified()) return listen_;
    return At(peer.Addr().IPString(), listen_.Port());
  }
  void Send(StunPeer& peer, base::ByteSpan d) { peer.Send(d, Target(peer)); }

  std::optional<Candidate> Next(base::Duration watchdog = kWatchdog) {
    auto c = mux_->Accept(base::WithTimeout(base::Background(), watchdog).first);
    if (!c) return std::nullopt;
    return *c;
  }

  // Every datagram sent so far has been through the read loop: a request from a fresh sender
  // behind them is announced, and taken out again.
  void Settle() {
    StunPeer marker = Peer();
    const std::string ufrag = "settle" + std::to_string(settles_++);
    Send(marker, Stun("x:" + ufrag));
    auto c = Next();
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(c->Ufrag, ufrag) << "a candidate came before the marker";
    mux_->RemoveConnByUfrag(ufrag);
  }

  // The listen address as the lite agent would name it for the main family: a dual-stack
  // socket's has to be told which family is meant.
  base::Endpoint ListenAddr() const {
    if (!listen_.IsUnspecified()) return listen_;
    return At(GetParam().sender_ips.front(), listen_.Port());
  }

  // The muxed connection of `ufrag` for the main family, as the lite agent gets it.
  std::shared_ptr<::quic::PacketConn> Conn(std::string_view ufrag) {
    auto c = mux_->GetConn(ufrag, ListenAddr());
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? *c : nullptr;
  }

  // The connection of `ufrag` after `peer`'s first request was announced and read off it.
  std::shared_ptr<::quic::PacketConn> Announced(StunPeer& peer, const std::string& ufrag) {
    Send(peer, Stun("x:" + ufrag));
    auto c = Next();
    EXPECT_TRUE(c.has_value() && c->Ufrag == ufrag);
    auto conn = Conn(ufrag);
    EXPECT_TRUE(conn && Read(*conn).has_value());
    return conn;
  }

  static std::optional<base::Bytes> Read(::quic::PacketConn& conn, base::Endpoint* from = nullptr,
                                         size_t room = 2048) {
    base::Bytes buf(room);
    base::Endpoint sender;
    auto n = conn.ReadFrom(buf, sender);
    if (!n) return std::nullopt;
    buf.resize(*n);
    if (from != nullptr) *from = sender;
    return buf;
  }

  std::shared_ptr<quicreuse::ConnManager> quic_;
  std::shared_ptr<quicreuse::QUICListener> quic_listener_;
  std::shared_ptr<quicreuse::ConnManager> quic_client_;
  std::shared_ptr<::quic::Connection> quic_conn_;
  std::shared_ptr<UDPMux> mux_;
  base::Endpoint listen_;
  int settles_ = 0;
};

TEST_P(UDPMuxTest, FirstRequestOfAFragmentIsAnnouncedUnderTheSendersFragment) {
  StunPeer a = Peer();
  const base::Bytes request = Stun("a:b");
  Send(a, request);
  auto c = Next();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Ufrag, "b");
  EXPECT_EQ(c->Addr, a.Addr());
  EXPECT_EQ(mux_->Tables(), (TableSizes{.ufrags = 1, .addrs = 1, .addrLists = 1}));
  // The request itself waits on the connection, and nothing else was announced.
  auto conn = Conn("b");
  base::Endpoint from;
  EXPECT_EQ(Read(*conn, &from), request);
  EXPECT_EQ(from, a.Addr());
  Settle();
}

// Only a dual-stack socket hears both families.
class UDPMuxFamiliesTest : public UDPMuxTest {};

TEST_P(UDPMuxFamiliesTest, OneFragmentNamesAConnectionPerFamily) {
  StunPeer v4 = Peer(0);
  StunPeer v6 = Peer(1);
  Send(v6, Stun("x:f"));
  Send(v4, Stun("x:f"));
  auto first = Next();
  auto second = Next();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->Ufrag, "f");
  EXPECT_EQ(second->Ufrag, "f");
  EXPECT_EQ(mux_->Tables(), (TableSizes{.ufrags = 2, .addrs = 2, .addrLists = 2}));
  // The IPv4 sender shows as ::ffff:127.0.0.1 on this socket and is the IPv4 connection's: it
  // is what an IPv4 listen address asks for.
  EXPECT_TRUE(v4.Addr().Family() == AF_INET);
  auto four = mux_->GetConn("f", At("127.0.0.1", listen_.Port()));
  auto six = mux_->GetConn("f", At("::1", listen_.Port()));
  ASSERT_TRUE(four.has_value() && six.has_value());
  EXPECT_NE(*four, *six);
  Send(v4, Data(30, 4));
  Send(v6, Data(30, 6));
  (void)Read(**four);  // the requests first
  (void)Read(**six);
  EXPECT_EQ(Read(**four), Data(30, 4));
  EXPECT_EQ(Read(**six), Data(30, 6));
  // Removing the fragment takes both.
  mux_->RemoveConnByUfrag("f");
  EXPECT_EQ(mux_->Tables(), TableSizes{});
}

TEST_P(UDPMuxTest, ASecondAddressJoinsTheConnectionWithoutACandidate) {
  StunPeer a = Peer();
  StunPeer b = Peer();
  Send(a, Stun("x:j"));
  ASSERT_TRUE(Next().has_value());
  Send(b, Stun("y:j"));
  Settle();
  EXPECT_EQ(mux_->Tables(), (TableSizes{.ufrags = 1, .addrs = 2, .addrLists = 1}));
  // From now on anything from either address is the connection's, STUN or not.
  Send(a, Data(40, 1));
  Send(b, Data(41, 2));
  auto conn = Conn("j");
  base::Endpoint from;
  std::vector<std::pair<base::Bytes, base::Endpoint>> got;
  for (int i = 0; i < 4; ++i) {
    auto d = Read(*conn, &from);
    ASSERT_TRUE(d.has_value());
    got.emplace_back(*d, from);
  }
  EXPECT_EQ(got[2], std::make_pair(Data(40, 1), a.Addr()));
  EXPECT_EQ(got[3], std::make_pair(Data(41, 2), b.Addr()));
}

TEST_P(UDPMuxTest, WhatIsNoBindingRequestWithAFragmentIsDroppedFromAnUnknownAddress) {
  struct Case {
    std::string name;
    base::Bytes datagram;
    std::string logged;
  };
  base::Bytes bad_length = Stun("x:y");
  bad_length[3] = 0xff;  // the length runs past the datagram
  const std::vector<Case> cases = {
      {"dtls record", Data(60, 22), "incoming message is not a STUN message"},
      {"short", Data(12, 0), "incoming message is not a STUN message"},
      {"cut attributes", bad_length, "failed to decode STUN message"},
      {"indication", Stun("x:y", ice::MessageClass::kIndication),
       "incoming message should be a STUN binding request, got Binding indication"},
      {"success", Stun("x:y", ice::MessageClass::kSuccess),
       "incoming message should be a STUN binding request"},
      {"no username", Stun(std::nullopt), "could not find STUN username"},
      {"no colon", Stun("xy"), "could not find STUN username: invalid STUN username attribute"},
  };
  uint64_t dropped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::LogCapture logs;
    StunPeer p = Peer();
    Send(p, c.datagram);
    Settle();
    EXPECT_EQ(logs.Count(c.logged), 1u);
    EXPECT_EQ(mux_->Tables(), TableSizes{});
    EXPECT_EQ(mux_->Counters().dropped_datagrams, ++dropped);
  }
}

TEST_P(UDPMuxTest, AFullCandidateQueueDropsTheNewConnectionOfBothFamilies) {
  std::vector<StunPeer> peers;
  for (size_t i = 0; i < kCandidateQueueSize; ++i) {
    peers.push_back(Peer());
    Send(peers.back(), Stun("x:c" + std::to_string(i)));
    // One at a time: a socket shared with QUIC queues few datagrams for us.
    ASSERT_TRUE(Eventually([&] { return mux_->Tables().ufrags == i + 1; }));
  }
  // The late fragment already has a connection of the other family, made by the agent's ask.
  const base::Endpoint other = isIPv6(ListenAddr()) ? At("127.0.0.1", 9) : At("::1", 9);
  auto other_conn = mux_->GetConn("late", other);
  ASSERT_TRUE(other_conn.has_value());
  log::testing::LogCapture logs;
  StunPeer late = Peer();
  Send(late, Stun("x:late"));
  ASSERT_TRUE(
      Eventually([&] { return logs.Count("queue full, dropping incoming candidate") == 1; }));
  EXPECT_EQ(mux_->Tables(), (TableSizes{.ufrags = kCandidateQueueSize,
                                        .addrs = kCandidateQueueSize,
                                        .addrLists = kCandidateQueueSize}));
  EXPECT_TRUE(std::static_pointer_cast<muxedConnection>(*other_conn)->Ended());
  EXPECT_EQ(mux_->Counters().refused_candidates, 1u);
  bool logged_fields = false;
  for (const auto& e : logs.Entries()) {
    if (e.message != "queue full, dropping incoming candidate") continue;
    logged_fields = e.fields.size() == 2 && e.fields[0] == log::Field("ufrag", "late") &&
                    e.fields[1].first == "addr";
  }
  EXPECT_TRUE(logged_fields);

  auto first = Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Ufrag, "c0");
  Send(late, Stun("x:late"));
  for (size_t i = 1; i < kCandidateQueueSize; ++i) ASSERT_TRUE(Next().has_value());
  auto taken = Next();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->Ufrag, "late");
  EXPECT_EQ(taken->Addr, late.Addr());
}

TEST_P(UDPMuxTest, AConnectionTakesRequestsFromABoundedNumberOfAddresses) {
  std::vector<StunPeer> peers;
  for (size_t i = 0; i <= kMaxPeerAddrs; ++i) {
    peers.push_back(Peer());
    Send(peers.back(), Stun("x:many"));
    if (i < kMaxPeerAddrs) {
      ASSERT_TRUE(Eventually([&] { return mux_->Tables().addrs == i + 1; }));
    }
  }
  ASSERT_TRUE(Eventually([&] { return mux_->Counters().refused_addrs == 1; }));
  EXPECT_EQ(mux_->Tables(), (TableSizes{.ufrags = 1, .addrs = kMaxPeerAddrs, .addrLists = 1}));
  auto announced = Next();
  ASSERT_TRUE(announced.has_value());
  EXPECT_EQ(announced->Ufrag, "many");
  // The refused sender stays unknown: what else it sends is dropped.
  Send(peers.back(), Data(20, 1));
  Settle();
  EXPECT_EQ(mux_->Counters().dropped_datagrams, 1u);
}

TEST_P(UDPMuxTest, AShortReadLosesTheRestOfTheDatagram) {
  StunPeer a = Peer();
  auto conn = Announced(a, "s");
  ASSERT_NE(conn, nullptr);
  base::Bytes big = Data(300, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  log::testing::LogCapture logs;
  Send(a, big);
  Send(a, Data(5, 9));
  EXPECT_EQ(Read(*conn, nullptr, 100), base::Bytes(big.begin(), big.begin() + 100));
  EXPECT_EQ(logs.Count("short read, had 300, read 100"), 1u);
  EXPECT_EQ(Read(*conn), Data(5, 9));
}

TEST_P(UDPMuxTest, RemovalsTakeOnlyWhatTheyName) {
  StunPeer a = Peer();
  Send(a, Stun("x:r"));
  ASSERT_TRUE(Next().has_value());
  const TableSizes one{.ufrags = 1, .addrs = 1, .addrLists = 1};
  for (const std::string_view ufrag : {"", "unknown", "x"}) {
    mux_->RemoveConnByUfrag(ufrag);
    EXPECT_EQ(mux_->Tables(), one) << ufrag;
  }
  // The lite agent's ask records the listen address too; Close takes every address.
  auto conn = Conn("r");
  EXPECT_EQ(mux_->Tables(), (TableSizes{.ufrags = 1, .addrs = 2, .addrLists = 1}));
  EXPECT_TRUE(conn->Close().has_value());
  EXPECT_EQ(mux_->Tables(), TableSizes{});
  EXPECT_FALSE(Read(*conn).has_value());

  // The sender comes back as a new connection, which the old one's second Close leaves alone.
  Send(a, Stun("x:r"));
  ASSERT_TRUE(Next().has_value());
  EXPECT_TRUE(conn->Close().has_value());
  EXPECT_EQ(mux_->Tables(), one);
  Send(a, Data(7, 7));
  auto fresh = Conn("r");
  (void)Read(*fresh);
  EXPECT_EQ(Read(*fresh), Data(7, 7));
}

TEST_P(UDPMuxTest, CloseEndsEverythingAndTwiceIsFine) {
  StunPeer a = Peer();
  auto conn = Announced(a, "e");
  ASSERT_NE(conn, nullptr);
  std::optional<base::Result<size_t>> pending;
  {
    base::Task reader([&](const base::Context&) {
      std::array<uint8_t, 64> buf{};
      base::Endpoint from;
      pending = conn->ReadFrom(buf, from);
    });
    EXPECT_TRUE(mux_->Close().has_value());
    EXPECT_TRUE(reader.WaitFor(kWatchdog));
  }
  ASSERT_TRUE(pending.has_value());
  EXPECT_FALSE(pending->has_value());
  EXPECT_TRUE(mux_->Close().has_value());
  auto after = mux_->GetConn("e", ListenAddr());
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(ErrClosedPipe()));
  EXPECT_EQ(after.error().Message(), "io: read/write on closed pipe");
  auto accepted = mux_->Accept(base::Background());
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().Message(), "context canceled");
  auto pushed = std::static_pointer_cast<muxedConnection>(conn)->Push(
      base::SharedBufferPool().Get(10), a.Addr());
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().Message(), "closed");
  // Ended connections stay in the tables until the mux goes.
  EXPECT_EQ(mux_->Tables().ufrags, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, UDPMuxTest,
    ::testing::Values(SocketSetup{"ipv4", "127.0.0.1", {"127.0.0.1"}},
                      SocketSetup{"ipv6", "::1", {"::1"}},
                      SocketSetup{"dualstack", "::", {"127.0.0.1", "::1"}},
                      SocketSetup{"sharedwithquic", "127.0.0.1", {"127.0.0.1"}, true}),
    [](const ::testing::TestParamInfo<SocketSetup>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(DualStack, UDPMuxFamiliesTest,
                         ::testing::Values(SocketSetup{"dualstack", "::", {"127.0.0.1", "::1"}}),
                         [](const ::testing::TestParamInfo<SocketSetup>& info) {
                           return info.param.name;
                         });

TEST(UDPMuxKeysTest, FamilyAndAddressText) {
  sockaddr_in6 zoned{};
  zoned.sin6_family = AF_INET6;
  zoned.sin6_port = htons(5000);
  zoned.sin6_addr.s6_addr[0] = 0xfe;
  zoned.sin6_addr.s6_addr[1] = 0x80;
  zoned.sin6_addr.s6_addr[15] = 1;
  zoned.sin6_scope_id = 1;  // the loopback interface
  const auto link_local =
      base::Endpoint::FromSockAddr(reinterpret_cast<const sockaddr*>(&zoned), sizeof(zoned));
  ASSERT_TRUE(link_local.has_value());
  struct Case {
    base::Endpoint addr;
    bool v6;
    std::string key;
  };
  const std::vector<Case> cases = {
      {At("192.0.2.1", 5000), false, "192.0.2.1:5000"},
      {At("::ffff:192.0.2.1", 5000), false, "[::ffff:192.0.2.1]:5000"},
      {At("2001:db8::1", 5000), true, "[2001:db8::1]:5000"},
      {At("::ffff:0:c000:201", 5000), true, "[::ffff:0:c000:201]:5000"},
      {*link_local, true, "[fe80::1%lo]:5000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isIPv6(c.addr), c.v6) << c.key;
    EXPECT_EQ(addrKey(c.addr), c.key);
  }
}

TEST(UDPMuxKeysTest, FragmentIsWhatFollowsTheFirstColonOfTheFirstUsername) {
  struct Case {
    std::vector<std::string> usernames;
    std::optional<std::string> ufrag;  // nullopt: an error
  };
  const std::vector<Case> cases = {
      {{"a:b"}, "b"},         {{"a:b:c"}, "b:c"}, {{":"}, ""},
      {{"ab"}, std::nullopt}, {{}, std::nullopt}, {{"a:first", "a:second"}, "first"},
  };
  for (const Case& c : cases) {
    ice::Message m;
    for (const auto& u : c.usernames) {
      m.Add(ice::attr::kUsername,
            base::ByteSpan(reinterpret_cast<const uint8_t*>(u.data()), u.size()));
    }
    auto got = ufragFromSTUNMessage(m);
    ASSERT_EQ(got.has_value(), c.ufrag.has_value()) << ::testing::PrintToString(c.usernames);
    if (got) {
      EXPECT_EQ(*got, *c.ufrag);
    }
  }
}

TEST(MuxedConnectionTest, QueueHoldsAHundredAndTwentyEightAndCloseGivesThemBack) {
  base::BufferPool pool({{kReceiveBufferSize, 1024}});
  auto mux = LoopbackMux(pool, /*start=*/false);
  ASSERT_NE(mux, nullptr);
  auto not_udp = mux->GetConn("q", base::Endpoint());
  ASSERT_FALSE(not_udp.has_value());
  EXPECT_TRUE(not_udp.error().Message().starts_with("unexpected address type: "));
  auto conn = std::static_pointer_cast<muxedConnection>(
      *mux->GetConn("q", mux->GetListenAddresses().front()));
  for (size_t i = 0; i < kConnQueueSize; ++i) {
    ASSERT_TRUE(conn->Push(pool.Get(kReceiveBufferSize), At("127.0.0.1", 1)).has_value()) << i;
  }
  auto full = conn->Push(pool.Get(kReceiveBufferSize), At("127.0.0.1", 1));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().Message(), "queue full");
  EXPECT_EQ(pool.IdleCount(), 1u);  // the refused one
  EXPECT_TRUE(conn->Close().has_value());
  EXPECT_EQ(pool.IdleCount(), kConnQueueSize + 1);
}

// Every receive buffer is back in its pool once the mux is closed: the queued ones are given
// back by the close, and the dropped ones on the way.
TEST(UDPMuxPoolTest, EveryBufferIsBackAfterClose) {
  base::BufferPool pool({{kReceiveBufferSize, 4096}});
  auto mux = LoopbackMux(pool);
  ASSERT_NE(mux, nullptr);
  const base::Endpoint at = mux->GetListenAddresses().front();
  auto accept = [&] { return mux->Accept(base::WithTimeout(base::Background(), kWatchdog).first); };

  auto queued = StunPeer::Open("127.0.0.1");
  auto stranger = StunPeer::Open("127.0.0.1");
  auto marker = StunPeer::Open("127.0.0.1");
  ASSERT_TRUE(queued && stranger && marker);
  constexpr size_t kQueued = 20;
  queued->Send(Stun("x:q"), at);
  ASSERT_TRUE(accept().has_value());
  for (size_t i = 1; i < kQueued; ++i) queued->Send(Data(100, 1), at);
  for (const auto& dropped :
       {Data(100, 2), Stun("x:y", ice::MessageClass::kIndication), Stun("xy")}) {
    stranger->Send(dropped, at);
  }
  marker->Send(Stun("x:m"), at);
  ASSERT_TRUE(accept().has_value());
  auto m = mux->GetConn("m", at);
  ASSERT_TRUE(m.has_value());
  std::array<uint8_t, 64> buf{};
  base::Endpoint from;
  ASSERT_TRUE((*m)->ReadFrom(buf, from).has_value());

  // Out now: the queued datagrams, and the buffer of the read that waits (unless the read task
  // has not taken it yet).
  const size_t idle = pool.IdleCount();
  EXPECT_TRUE(mux->Close().has_value());
  const size_t back = pool.IdleCount() - idle;
  EXPECT_TRUE(back == kQueued || back == kQueued + 1) << back;
}

// Senders, the accepting listener, removals and Close all at once; the sanitizers judge.
TEST(UDPMuxStressTest, ConcurrentSendersAcceptsRemovalsAndClose) {
  base::BufferPool pool({{kReceiveBufferSize, 4096}});
  auto mux = LoopbackMux(pool);
  ASSERT_NE(mux, nullptr);
  const base::Endpoint at = mux->GetListenAddresses().front();

  constexpr int kSenders = 4;
  constexpr int kFragments = 8;
  std::atomic<int> accepted = 0;
  std::vector<std::unique_ptr<base::Task>> tasks;
  for (int s = 0; s < kSenders; ++s) {
    tasks.push_back(std::make_unique<base::Task>([&, s](const base::Context& ctx) {
      std::vector<StunPeer> peers;
      for (int f = 0; f < kFragments; ++f) peers.push_back(*StunPeer::Open("127.0.0.1"));
      for (int round = 0; !ctx.IsDone(); ++round) {
        StunPeer& p = peers[round % kFragments];
        p.Send(round % 3 == 0 ? Stun("x:f" + std::to_string(s * kFragments + round % kFragments))
                              : Data(64, static_cast<uint8_t>(round)),
               at);
      }
    }));
  }
  tasks.push_back(std::make_unique<base::Task>([&](const base::Context&) {
    std::vector<std::unique_ptr<base::Task>> readers;
    for (;;) {
      auto c = mux->Accept(base::Background());
      if (!c) break;  // the mux closed
      ++accepted;
      auto conn = mux->GetConn(c->Ufrag, at);
      if (!conn) continue;
      readers.push_back(std::make_unique<base::Task>([conn = *conn](const base::Context&) {
        std::array<uint8_t, 32> buf{};  // short reads too
        base::Endpoint from;
        for (int i = 0; i < 20 && conn->ReadFrom(buf, from).has_value(); ++i) {
        }
        (void)conn->Close();
      }));
    }
    for (auto& r : readers) r->Join();
  }));
  tasks.push_back(std::make_unique<base::Task>([&](const base::Context& ctx) {
    for (int round = 0; !ctx.IsDone(); ++round) {
      mux->RemoveConnByUfrag("f" + std::to_string(round % (kSenders * kFragments)));
      (void)mux->Tables();
    }
  }));

  ASSERT_TRUE(Eventually([&] { return accepted.load() >= 2 * kSenders; }));
  EXPECT_TRUE(mux->Close().has_value());
  for (auto& t : tasks) {
    t->Cancel();
    t->Join();
  }
  EXPECT_TRUE(mux->Close().has_value());
}

}  // namespace
}  // namespace p2p::webrtc::udpmux
