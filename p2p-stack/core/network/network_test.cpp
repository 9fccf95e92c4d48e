/*
 * Tests the small shared pieces of the network core: the text and numeric forms of its
 * enumerations, the notify bundle, error matching, dial options carried in a context, the private
 * network switch, and the null resource manager. The last test checks the counting scope, a test
 * double, so that tests built on it see the refusals they expect. The cases share no fixture; each
 * builds its own values and compares them with exact texts or with the shared error values.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "p2p-stack/core/network/context.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/core/network/pnet.h"
#include "p2p-stack/core/network/resource_manager.h"
#include "p2p-stack/core/network/testing/counting_scope.h"
#include "p2p-stack/core/network/types.h"
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"

namespace p2p::network {
namespace {

// Each enumeration is also tried with a number outside its named values, which must give a
// fallback text rather than a read past a name table. The fallbacks differ: some have parentheses,
// the NAT ones do not, and DialUpdateKind includes the number, so 7 gives
// "DialUpdateKind<Unknown-7>".
TEST(NetworkTypesTest, TextForms) {
  struct Case {
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {String(Direction::DirOutbound), "Outbound"},
      {String(static_cast<Direction>(3)), "(unrecognized)"},
      {String(Connectedness::Limited), "Limited"},
      {String(static_cast<Connectedness>(5)), "(unrecognized)"},
      {String(static_cast<Connectedness>(-1)), "(unrecognized)"},
      {String(Reachability::ReachabilityPrivate), "Private"},
      {String(static_cast<Reachability>(3)), "(unrecognized)"},
      {String(NATDeviceType::NATDeviceTypeSymmetric), "Symmetric"},
      {String(static_cast<NATDeviceType>(3)), "unrecognized"},
      {String(NATTransportProtocol::NATTransportTCP), "TCP"},
      {String(static_cast<NATTransportProtocol>(2)), "unrecognized"},
      {String(DialUpdateKind::UpdateKindHandshakeProgressed), "UpdateKindHandshakeProgressed"},
      {String(static_cast<DialUpdateKind>(7)), "DialUpdateKind<Unknown-7>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The numbers travel in events and logs of other components, so they are fixed.
TEST(NetworkTypesTest, ValuesThatOthersRelyOn) {
  // Inserting or reordering an enumerator shifts these numbers and fails here.
  EXPECT_EQ(static_cast<int>(Direction::DirUnknown), 0);
  EXPECT_EQ(static_cast<int>(Direction::DirInbound), 1);
  EXPECT_EQ(static_cast<int>(Direction::DirOutbound), 2);
  EXPECT_EQ(String(Reachability::ReachabilityUnknown), "Unknown");
  EXPECT_EQ(String(Reachability::ReachabilityPublic), "Public");
  EXPECT_EQ(String(Reachability::ReachabilityPrivate), "Private");
  EXPECT_EQ(static_cast<int>(Reachability::ReachabilityPrivate), 2);
  EXPECT_EQ(String(Connectedness::NotConnected), "NotConnected");
  EXPECT_EQ(String(Connectedness::Connected), "Connected");
}

TEST(NetworkNotifyTest, BundleCallsOnlyTheFunctionsItHolds) {
  connmgr::testing::NoNetwork net;
  auto conn = std::make_shared<connmgr::testing::FakeConn>(
      peer::ID(), multiaddr::Multiaddr(), connmgr::testing::FakeConnOptions{}, nullptr, net);
  std::vector<std::string> calls;
  NotifyBundle bundle;
  bundle.ConnectedF = [&](Network& n, const std::shared_ptr<Conn>& c) {
    EXPECT_EQ(&n, &net);
    EXPECT_EQ(c, conn);
    calls.push_back("connected");
  };
  // Calls go through the base class, as they would from a network that knows only Notifiee.
  Notifiee& notifiee = bundle;
  notifiee.Connected(net, conn);
  // Neither this function nor ListenF is set yet. Calling an empty std::function throws, so these
  // two calls prove that the bundle tests for presence first.
  notifiee.Disconnected(net, conn);
  notifiee.Listen(net, multiaddr::Multiaddr());
  // The bundle looks at its members on every call, so a function set later takes effect. Only the
  // second Disconnected is recorded, which is why the list ends with two entries and not three.
  bundle.DisconnectedF = [&](Network&, const std::shared_ptr<Conn>&) {
    calls.push_back("disconnected");
  };
  notifiee.Disconnected(net, conn);
  EXPECT_EQ(calls, (std::vector<std::string>{"connected", "disconnected"}));

  // A stream-only connection offers no datagram operations.
  EXPECT_EQ(AsDatagramCapable(conn), nullptr);
}

TEST(NetworkErrorsTest, ConnErrorTextAndMatching) {
  const base::Error err = ConnError{.Remote = true, .ErrorCode = 0x1005}.ToError();
  EXPECT_EQ(err.Message(), "connection closed (remote): code: 0x1005");
  EXPECT_TRUE(err.Is(ErrReset));
  EXPECT_TRUE(IsConnError(err, ConnError{.Remote = true, .ErrorCode = 0x1005}));
  // Side and code are changed one at a time, so each is shown to matter on its own.
  EXPECT_FALSE(IsConnError(err, ConnError{.Remote = false, .ErrorCode = 0x1005}));
  EXPECT_FALSE(IsConnError(err, ConnError{.Remote = true, .ErrorCode = 0x1006}));
  // A stream reset with the same code is another kind of error.
  EXPECT_FALSE(IsStreamError(err, StreamError{.ErrorCode = 0x1005, .Remote = true}));
}

// The transport error must show in the text and also stay findable as a cause, next to ErrReset.
TEST(NetworkErrorsTest, TransportErrorIsKeptAsCause) {
  const base::Error transport("idle timeout");
  const base::Error err =
      StreamError{.ErrorCode = 7, .Remote = false, .TransportError = transport}.ToError();
  EXPECT_EQ(err.Message(), "stream reset (local): code: 0x7: transport error: idle timeout");
  EXPECT_TRUE(err.Is(ErrReset));
  EXPECT_TRUE(err.Is(transport));
  // The record is found through an added layer of wrapping, and the target matches although it
  // names no transport error, because only code and side are compared.
  EXPECT_TRUE(IsStreamError(base::Wrap(err, "read"), StreamError{.ErrorCode = 7}));
}

TEST(NetworkErrorsTest, PeerIDMismatchNamesBothPeers) {
  // The two ids differ in their last byte only, so swapping Expected and Actual would show in the
  // message and in the payload check.
  const peer::ID expected = peer::ID::FromBytes(base::Bytes{0x00, 0x01, 0x61});
  const peer::ID actual = peer::ID::FromBytes(base::Bytes{0x00, 0x01, 0x62});
  const base::Error err = ErrPeerIDMismatch{.Expected = expected, .Actual = actual}.ToError();
  EXPECT_EQ(err.Message(), "peer id mismatch: expected " + expected.String() +
                               ", but remote key matches " + actual.String());
  ASSERT_NE(err.As<ErrPeerIDMismatch>(), nullptr);
  EXPECT_EQ(err.As<ErrPeerIDMismatch>()->Actual, actual);
}

TEST(NetworkErrorsTest, ResourceLimitIsTemporaryNotTimeout) {
  EXPECT_TRUE(ErrResourceLimitExceeded.IsTemporary());
  EXPECT_FALSE(ErrResourceLimitExceeded.IsTimeout());
  // The contrast case: a closed scope is not reported as temporary, so callers can tell it from a
  // limit that may ease.
  EXPECT_FALSE(ErrResourceScopeClosed.IsTemporary());
}

// A context without options must give the defaults, and each option must survive when others are
// layered on top.
TEST(NetworkContextTest, DialOptions) {
  const base::Context plain = base::Background();
  EXPECT_EQ(GetSimultaneousConnect(plain), std::make_tuple(false, false, std::string()));
  EXPECT_EQ(GetNoDial(plain), std::make_pair(false, std::string()));
  EXPECT_EQ(GetForceDirectDial(plain).first, false);
  EXPECT_EQ(GetAllowLimitedConn(plain).first, false);
  EXPECT_EQ(GetDialPeerTimeout(plain), base::seconds(60));

  const base::Context server = WithSimultaneousConnect(plain, false, "server side");
  EXPECT_EQ(GetSimultaneousConnect(server),
            std::make_tuple(true, false, std::string("server side")));
  // Both roles set, in either order: the client role is reported.
  const base::Context both = WithSimultaneousConnect(server, true, "client side");
  EXPECT_EQ(GetSimultaneousConnect(both), std::make_tuple(true, true, std::string("client side")));
  // Here the server role is added last, yet the answer is still the client role with its own
  // reason "c". The newest value does not simply win.
  const base::Context both_reversed =
      WithSimultaneousConnect(WithSimultaneousConnect(plain, true, "c"), false, "s");
  EXPECT_EQ(GetSimultaneousConnect(both_reversed), std::make_tuple(true, true, std::string("c")));

  // Three options are nested in one context and read back separately; a setter that dropped its
  // parent's values would fail here.
  const base::Context ctx = WithDialPeerTimeout(
      WithForceDirectDial(WithNoDial(plain, "hole-punch"), "autonatv2"), base::seconds(5));
  EXPECT_EQ(GetNoDial(ctx), std::make_pair(true, std::string("hole-punch")));
  EXPECT_EQ(GetForceDirectDial(ctx), std::make_pair(true, std::string("autonatv2")));
  EXPECT_EQ(GetDialPeerTimeout(ctx), base::seconds(5));
  EXPECT_EQ(GetAllowLimitedConn(WithAllowLimitedConn(ctx, "relay")),
            std::make_pair(true, std::string("relay")));
}

TEST(NetworkPnetTest, OnlyExactlyOneForcesPrivateNetworks) {
  EXPECT_TRUE(ForcesPrivateNetwork("1"));
  // The match is exact, so surrounding spaces, "true" and the empty text all leave the switch off.
  for (const char* value : {"1 ", " 1", "true", "0", ""}) {
    EXPECT_FALSE(ForcesPrivateNetwork(value)) << '"' << value << '"';
  }
  // A null pointer is valid input and counts as not set.
  EXPECT_FALSE(ForcesPrivateNetwork(nullptr));
  EXPECT_TRUE(IsPNetError(base::Wrap(ErrNotInPrivateNetwork, "upgrade")));
  EXPECT_FALSE(IsPNetError(ErrReset));
}

TEST(NullResourceManagerTest, ViewsReturnTheFunctionsResult) {
  NullResourceManager rm;
  const base::Error refused("refused by view");
  // The parameter is generic because the views hand over different scope types; one lambda then
  // serves all five.
  auto fail = [&](auto&) -> base::Result<void> { return std::unexpected(refused); };
  auto peer_view = rm.ViewPeer(peer::ID(), fail);
  ASSERT_FALSE(peer_view.has_value());
  EXPECT_TRUE(peer_view.error().Is(refused));
  EXPECT_FALSE(rm.ViewSystem(fail).has_value());
  EXPECT_FALSE(rm.ViewTransient(fail).has_value());
  EXPECT_FALSE(rm.ViewService("svc", fail).has_value());
  EXPECT_FALSE(rm.ViewProtocol("/p/1", fail).has_value());

  // The flag proves that the function really ran, since a view that skipped it and returned
  // success would satisfy the outer check. It also pins which object is passed: the one shared
  // NullScope, compared by address as a ResourceScope.
  bool saw_null = false;
  ASSERT_TRUE(rm.ViewSystem([&](ResourceScope& scope) -> base::Result<void> {
                  saw_null = (&scope == static_cast<ResourceScope*>(NullScope::Get().get()));
                  return {};
                }).has_value());
  EXPECT_TRUE(saw_null);
}

TEST(NullResourceManagerTest, ScopesRefuseNothing) {
  NullResourceManager rm;
  auto conn = rm.OpenConnection(Direction::DirInbound, true, multiaddr::Multiaddr());
  ASSERT_TRUE(conn.has_value());
  // The amount is 2 to the power 40 bytes, one tebibyte, far above a plausible limit. It is
  // granted, yet Stat still shows 0 because the null scope keeps no count.
  EXPECT_TRUE((*conn)->ReserveMemory(int64_t{1} << 40, 255).has_value());
  EXPECT_TRUE((*conn)->SetPeer(peer::ID()).has_value());
  EXPECT_EQ((*conn)->Stat().Memory, 0);
  EXPECT_TRUE((*conn)->PeerScope()->Peer().Empty());
  auto stream = rm.OpenStream(peer::ID(), Direction::DirOutbound);
  ASSERT_TRUE(stream.has_value());
  // Setting a protocol succeeds but is not remembered: the protocol scope still reports an empty
  // name.
  EXPECT_TRUE((*stream)->SetProtocol("/x/1").has_value());
  EXPECT_TRUE((*stream)->ProtocolScope()->Protocol().empty());
  EXPECT_TRUE((*stream)->BeginSpan().has_value());
  (*stream)->Done();
}

// The refusals that services attaching a stream must handle, as a resource manager words them.
TEST(CountingScopeTest, SetServiceRefusals) {
  testing::CountingScope scope;
  // Order matters: a service can be attached only after a protocol is set.
  EXPECT_EQ(scope.SetService("libp2p.holepunch").error().Message(),
            "stream scope not attached to a protocol");
  ASSERT_TRUE(scope.SetProtocol("/libp2p/dcutr").has_value());
  // A refusal for lack of resources must leave the scope unattached, so the same call succeeds
  // once the refusal is switched off.
  scope.refuse_service = true;
  EXPECT_TRUE(scope.SetService("libp2p.holepunch").error().Is(ErrResourceLimitExceeded));
  scope.refuse_service = false;
  ASSERT_TRUE(scope.SetService("libp2p.holepunch").has_value());
  // A second service is refused and the first name stays in place.
  EXPECT_EQ(scope.SetService("other").error().Message(),
            "stream scope already attached to a service");
  EXPECT_EQ(scope.Service(), "libp2p.holepunch");

  // The limit is inclusive: 4096 bytes fit exactly and one more is refused. Releasing 4096 brings
  // the count to 0, which shows that the refused byte was never added.
  scope.limit = 4096;
  EXPECT_TRUE(scope.ReserveMemory(4096, 255).has_value());
  EXPECT_TRUE(scope.ReserveMemory(1, 255).error().Is(ErrResourceLimitExceeded));
  scope.ReleaseMemory(4096);
  EXPECT_EQ(scope.Stat().Memory, 0);
}

}  // namespace
}  // namespace p2p::network
