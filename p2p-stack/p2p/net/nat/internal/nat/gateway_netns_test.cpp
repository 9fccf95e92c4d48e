/*
 * Runs discovery and the two gateway clients against fake UPnP and NAT-PMP gateways in separate
 * network namespaces, one for the client and one for the router. A test first sets up what the
 * fakes describe and answer, starts them in the router's namespace, then runs the code under test
 * in the client's and compares both its result and the requests the fakes recorded. The searches
 * wait in real time, so the time limits leave room for the 9 seconds that a fruitless UPnP
 * discovery takes.
 */
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "p2p-stack/p2p/net/nat/internal/nat/discover.h"
#include "p2p-stack/p2p/net/nat/internal/nat/natpmp_nat.h"
#include "p2p-stack/p2p/net/nat/internal/nat/ssdp.h"
#include "p2p-stack/p2p/net/nat/internal/nat/testing/fake_gateway.h"
#include "p2p-stack/p2p/net/nat/internal/nat/testing/gateway_netns.h"
#include "p2p-stack/p2p/net/nat/internal/nat/upnp_nat.h"

namespace p2p::internal::nat {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeIGD;
using testing::FakeNATPMP;
using ::testing::HasSubstr;

using testing::kClientIP;
using testing::kOtherRouterIP;
using testing::kRouterIP;
using testing::ThreadCount;
// The first target that discovery searches for. Despite the short name this is a
// WANConnectionDevice, not the WANDevice that Description nests.
constexpr const char* kWANDevice1 = "urn:schemas-upnp-org:device:WANConnectionDevice:1";
constexpr const char* kIGD1 = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

// A NAT-PMP client of the router, made in the calling thread's namespace; null on failure.
std::shared_ptr<NATPMPClient> RouterNATPMPClient() {
  // Must be called inside net_.Run, since the client belongs to the namespace of the thread that
  // makes it.
  auto client = NATPMPClient::New(*base::Endpoint::FromIP(kRouterIP, 0), base::seconds(5));
  EXPECT_TRUE(client) << client.error();
  // The expectation above has already recorded the failure; callers still have to check for null
  // before using the client.
  if (!client) return nullptr;
  return std::move(*client);
}

// A root device of `root_type` holding, `depth` devices down, one service of `service_type`
// controlled at "/ctl".
std::string Description(const std::string& root_type, const std::string& service_type,
                        int depth = 0, const std::string& control = "/ctl") {
  std::string inner = fmt::format(
      "<serviceList><service><serviceType>{}</serviceType><controlURL>{}</controlURL>"
      "</service></serviceList>",
      service_type, control);
  // Each turn wraps the result in one more device. With depth 0 the service sits on the root
  // device itself, with depth 2 it lies below two WANDevices, whose type discovery does not look
  // at.
  for (int i = 0; i < depth; ++i) {
    inner = fmt::format(
        "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>{}"
        "</device></deviceList>",
        inner);
  }
  return fmt::format(
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
      "<deviceType>{}</deviceType>{}</device></root>",
      root_type, inner);
}

// A common gateway: the service is nested two devices deep, so finding it also shows that the
// nested devices are walked.
std::string IP1Description() {
  return Description(kIGD1, "urn:schemas-upnp-org:service:WANIPConnection:1", 2);
}

// Keeps the order of discovery, which the tests rely on when they use ElementsAre.
std::vector<std::string> Types(const natsAndErrs& found) {
  std::vector<std::string> out;
  for (const auto& n : found.nats) out.push_back(n->Type());
  return out;
}

// One message to a line, both for substring checks and as the text shown when an expectation
// fails.
std::string Errors(const natsAndErrs& found) {
  std::string out;
  for (const auto& e : found.errs) out += e.Message() + "\n";
  return out;
}

class GatewayNetnsTest : public testing::GatewayNetnsFixture {
 protected:
  // Runs both searches from the client's namespace and returns all they collected, without
  // choosing a gateway. The limit is real time and covers the whole discovery.
  natsAndErrs Discover(base::Duration limit) {
    natsAndErrs found;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(net_.Run(client_, [&] {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
      found = discoverNATs(ctx);
      cancel();
    }));
    return found;
  }
};

TEST_F(GatewayNetnsTest, WANIPConnectionWithNATOnIsAGatewayWithNATOffNothing) {
  for (bool nat_on : {true, false}) {
    SCOPED_TRACE(nat_on ? "NAT on" : "NAT off");
    FakeIGD igd(kRouterIP);
    // Decides only the answer about the NAT status; the description and the search answers are the
    // same in both rounds.
    igd.nat_enabled = nat_on;
    igd.descriptions["/d.xml"] = IP1Description();
    // Each entry names the search it replies to, the device type it announces and the location it
    // gives.
    igd.answers = {{kWANDevice1, kWANDevice1, "{HTTP}/d.xml"}};
    StartInRouter(&igd, nullptr);
    // With NAT off all three searches run to their end, 2 + 2 + 5 seconds, so the limit has to be
    // above 9.
    const natsAndErrs found = Discover(base::seconds(15));
    if (nat_on) {
      EXPECT_THAT(Types(found), ElementsAre("UPNP (IP1)"));
    } else {
      EXPECT_TRUE(found.nats.empty());
      // Only the NAT-PMP branch, with no responder, reports anything.
      ASSERT_EQ(found.errs.size(), 1u) << Errors(found);
      EXPECT_THAT(found.errs[0].Message(), HasSubstr("NAT-PMP"));
      // Nothing found by the WAN searches: the generic one ran too.
      EXPECT_THAT(igd.SearchesSeen(), Contains("ssdp:all"));
    }
    // Fetched in both rounds, so with NAT off the device was read and then dropped for its status,
    // not missed.
    EXPECT_THAT(igd.Fetched(), Contains("/d.xml"));
  }
}

TEST_F(GatewayNetnsTest, V2ServiceOnV1DeviceIsRefusedAndNestedPPPIsFound) {
  FakeIGD igd(kRouterIP);
  // Depth 0 matters here: the refusal looks at the type of the root device, so the V1 type has to
  // stand there.
  igd.descriptions["/v2.xml"] =
      Description(kWANDevice1, "urn:schemas-upnp-org:service:WANIPConnection:2");
  igd.descriptions["/ppp.xml"] =
      Description(kIGD1, "urn:schemas-upnp-org:service:WANPPPConnection:1", 2);
  // Both devices answer the same search, the refused one first, which shows that an error does not
  // keep the next location from being read.
  igd.answers = {{kWANDevice1, kWANDevice1, "{HTTP}/v2.xml"},
                 {kWANDevice1, kWANDevice1, "{HTTP}/ppp.xml"}};
  StartInRouter(&igd, nullptr);
  const natsAndErrs found = Discover(base::seconds(15));
  EXPECT_THAT(Types(found), ElementsAre("UPNP (PPP1)"));
  EXPECT_THAT(Errors(found), HasSubstr("found V2 service on V1 device"));
}

TEST_F(GatewayNetnsTest, SilenceToTheWANSearchesRunsTheGenericOneForThreeDevices) {
  FakeIGD igd(kRouterIP);
  for (int i = 1; i <= 5; ++i) {
    const std::string path = fmt::format("/g{}.xml", i);
    igd.descriptions[path] = IP1Description();
    // Only the generic search gets these answers. The announced type contains
    // "InternetGatewayDevice", which is what lets them through its filter.
    igd.answers.push_back({"ssdp:all", kIGD1, "{HTTP}" + path});
  }
  StartInRouter(&igd, nullptr);
  const natsAndErrs found = Discover(base::seconds(20));
  // Five devices answered and each would be a valid gateway, so the count of three comes from the
  // cap alone.
  EXPECT_THAT(Types(found), ElementsAre("UPNP (IP1)", "UPNP (IP1)", "UPNP (IP1)"));
  // The paths also show that the cap applies in the order of the answers and that the other two
  // were never contacted.
  EXPECT_THAT(igd.Fetched(), ElementsAre("/g1.xml", "/g2.xml", "/g3.xml"));
}

TEST_F(GatewayNetnsTest, ChoiceBetweenUPnPAndNATPMPAtTheDefaultGateway) {
  struct Case {
    const char* name;
    const char* upnp_host;
    const char* want;
  };
  // In the first case the list is NAT-PMP, then UPnP, both at the default gateway, and the last
  // one wins. In the second the UPnP device has another address, so coming last does not help it.
  const Case cases[] = {
      // NAT-PMP answers at once; the UPnP branch finishes later and wins.
      {"both at the default gateway", kRouterIP, "UPNP (IP1)"},
      {"only NAT-PMP at it", kOtherRouterIP, "NAT-PMP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIGD igd(kRouterIP);
    FakeNATPMP natpmp(kRouterIP);
    igd.descriptions["/d.xml"] = IP1Description();
    // The doubled braces leave a literal "{PORT}" after formatting, for the fake gateway to fill
    // in.
    igd.answers = {
        {kWANDevice1, kWANDevice1, fmt::format("http://{}:{{PORT}}/d.xml", c.upnp_host)}};
    StartInRouter(&igd, &natpmp);
    // Starts out as an error, so a lambda that did not run cannot pass for a discovery that found
    // something.
    base::Result<std::shared_ptr<NAT>> got = std::unexpected(base::Error("not run"));
    ASSERT_TRUE(net_.Run(client_, [&] {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(15));
      got = DiscoverGateway(ctx);
      cancel();
    }));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)->Type(), c.want);
  }
}

TEST_F(GatewayNetnsTest, NothingFoundAndASilentGateway) {
  {
    base::Result<std::shared_ptr<NAT>> got = std::unexpected(base::Error("not run"));
    // No fake gateway has been started yet, so neither search has anyone to answer it.
    ASSERT_TRUE(net_.Run(client_, [&] {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(15));
      got = DiscoverGateway(ctx);
      cancel();
    }));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith("no NAT found: ["));
    // The typed error must survive the conversion to a plain one, so that callers can tell
    // "nothing found" from other failures.
    EXPECT_NE(got.error().As<ErrNoNATFound>(), nullptr);
  }
  // The UPnP gateway is delivered; the silent NAT-PMP one holds its branch until the end.
  FakeIGD igd(kRouterIP);
  FakeNATPMP natpmp(kRouterIP);
  natpmp.silent = true;
  igd.descriptions["/d.xml"] = IP1Description();
  igd.answers = {{kWANDevice1, kWANDevice1, "{HTTP}/d.xml"}};
  StartInRouter(&igd, &natpmp);
  // The two WAN searches take 4 seconds and the generic one is skipped, so the UPnP result arrives
  // well before the limit of 9.
  const natsAndErrs found = Discover(base::seconds(9));
  EXPECT_THAT(Types(found), ElementsAre("UPNP (IP1)"));
  ASSERT_FALSE(found.errs.empty());
  // The end of the context is recorded after everything received before it, hence the last place.
  EXPECT_TRUE(found.errs.back().Is(base::kDeadlineExceeded)) << Errors(found);
  // The request did reach the gateway, so the branch was held by silence and not by a failure to
  // send.
  EXPECT_FALSE(natpmp.Requests().empty());
}

// A gateway that hears every search and answers none holds both branches for their whole waits
// (9 s of SSDP, the NAT-PMP request until the deadline); cancelling must end them at once.
TEST_F(GatewayNetnsTest, CancelEndsSearchesNobodyAnswersAndLeavesNoThread) {
  FakeIGD igd(kRouterIP);
  FakeNATPMP natpmp(kRouterIP);
  natpmp.silent = true;
  StartInRouter(&igd, &natpmp);
  // The deadline first: the real clock's timer thread, started by the first one, stays.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(15));
  // Taken after the fakes and the deadline are running, so their threads are part of the count.
  const int threads = ThreadCount();
  natsAndErrs found;
  // Held by pointer, so that the task can be created inside the lambda and destroyed at a chosen
  // point further down.
  std::unique_ptr<base::Task> search;
  ASSERT_TRUE(net_.Run(client_, [&] {
    // Created within Run because a new thread inherits the network namespace of the thread that
    // starts it.
    search = std::make_unique<base::Task>([&](const base::Context&) { found = discoverNATs(ctx); });
  }));
  // Cancelling earlier could end a branch before it had sent anything; both must be waiting for an
  // answer for the test to mean something.
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return !igd.SearchesSeen().empty() && !natpmp.Requests().empty(); }));
  cancel();
  // Well below the 9 seconds that the searches would otherwise wait.
  EXPECT_TRUE(search->WaitFor(base::seconds(3))) << "the searches sat out their waits";
  // Joins the task, after which found can be read without a race.
  search.reset();
  ASSERT_FALSE(found.errs.empty());
  EXPECT_TRUE(found.errs.back().Is(base::kCanceled)) << Errors(found);
  EXPECT_TRUE(found.nats.empty());
  EXPECT_THAT(igd.SearchesSeen(), ElementsAre(kWANDevice1)) << "no search after the cancel";
  // A joined thread may stay in the kernel's task list a moment after its join returned.
  EXPECT_TRUE(base::testing::Eventually([&] { return ThreadCount() <= threads; }));
}

TEST_F(GatewayNetnsTest, SSDPAnswersEachLocationOnceInOrderUpToTheCap) {
  FakeIGD igd(kRouterIP);
  const char* kTarget = "urn:example:device:Test:1";
  // Eight locations more than the cap, so that reaching it is certain.
  for (size_t i = 0; i < kMaxSSDPAnswers + 8; ++i) {
    igd.answers.push_back({kTarget, kTarget, fmt::format("http://10.77.0.1/{}.xml", i)});
    // Devices repeat themselves; the repeat takes no slot.
    if (i == 0) igd.answers.push_back({kTarget, "other", "http://10.77.0.1/0.xml"});
  }
  StartInRouter(&igd, nullptr);
  base::Result<std::vector<SSDPAnswer>> got;
  ASSERT_TRUE(
      net_.Run(client_, [&] { got = SSDPSearch(base::Background(), kTarget, base::seconds(1)); }));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), kMaxSSDPAnswers);
  for (size_t i = 0; i < got->size(); ++i) {
    // Had the repeat of location 0 taken a slot, every later entry would be off by one.
    EXPECT_EQ((*got)[i].location, fmt::format("http://10.77.0.1/{}.xml", i));
    EXPECT_EQ((*got)[i].st, kTarget);
  }
  // One search sends a single query as the gateway sees it, however many answers come back.
  EXPECT_THAT(igd.SearchesSeen(), ElementsAre(kTarget));
}

// Without a route for the SSDP group the search fails with the reason, which the caller collects
// among discovery's errors; nothing goes to stderr.
TEST_F(GatewayNetnsTest, SSDPSearchWithoutARouteIsAnError) {
  base::Result<std::vector<SSDPAnswer>> got;
  // Run in the router's namespace, with no fake gateway started.
  ASSERT_TRUE(net_.Run(
      router_, [&] { got = SSDPSearch(base::Background(), "ssdp:all", base::seconds(1)); }));
  ASSERT_FALSE(got);
  // The errno stays readable through the added text, so callers need not compare messages.
  EXPECT_TRUE(base::IsErrno(got.error(), ENETUNREACH)) << got.error().Message();
  EXPECT_EQ(got.error().Message(), "SSDP search for ssdp:all: sendto: network is unreachable");
}

TEST_F(GatewayNetnsTest, UPnPMappingAsksThePreviousPortFirstAndDeletesWithTheAction) {
  FakeIGD igd(kRouterIP);
  StartInRouter(&igd, nullptr);
  // A failed ASSERT inside the lambda leaves only the lambda. The gateway is built by hand,
  // without discovery, so the calls counted below all come from these lines.
  ASSERT_TRUE(net_.Run(client_, [&] {
    const HTTPURL location = *ParseHTTPURL(igd.HTTPBase() + "/d.xml");
    upnp_NAT gateway(ServiceClient("urn:schemas-upnp-org:service:WANIPConnection:1",
                                   *ParseHTTPURL(igd.HTTPBase() + "/ctl")),
                     "UPNP (IP1)", RootDevice{}, location);
    EXPECT_EQ(gateway.GetInternalAddress()->IPString(), kClientIP);
    EXPECT_EQ(gateway.GetExternalAddress()->IPString(), "203.0.113.7");
    // Refused before anything is sent: the first recorded AddPortMapping call below is already the
    // one for "udp".
    EXPECT_EQ(gateway.AddPortMapping(base::Background(), "sctp", 1, "", base::seconds(1))
                  .error()
                  .Message(),
              "invalid protocol: sctp");

    // The lease of 60.9 seconds must be sent as 60, cut to whole seconds, and the angle brackets
    // in the description must be escaped.
    auto first = gateway.AddPortMapping(base::Background(), "udp", 4001, "zerla <test>",
                                        base::milliseconds(60'900));
    ASSERT_TRUE(first) << first.error();
    // A first mapping has no earlier port to ask for, so a random one from this range is used and
    // returned.
    EXPECT_GE(*first, 10000);
    EXPECT_LE(*first, 65534);
    auto calls = igd.Calls("AddPortMapping");
    ASSERT_EQ(calls.size(), 1u);
    for (const char* part :
         {"<NewRemoteHost></NewRemoteHost>", "<NewProtocol>UDP</NewProtocol>",
          "<NewInternalPort>4001</NewInternalPort>",
          "<NewInternalClient>10.77.0.2</NewInternalClient>", "<NewEnabled>1</NewEnabled>",
          "<NewPortMappingDescription>zerla &lt;test&gt;</NewPortMappingDescription>",
          "<NewLeaseDuration>60</NewLeaseDuration>"}) {
      EXPECT_THAT(calls[0].body, HasSubstr(part));
    }
    const std::string first_port = fmt::format("<NewExternalPort>{}</NewExternalPort>", *first);
    EXPECT_THAT(calls[0].body, HasSubstr(first_port));

    // Again: the previous port first, taken.
    EXPECT_EQ(gateway.AddPortMapping(base::Background(), "udp", 4001, "", base::seconds(60)),
              *first);
    EXPECT_THAT(igd.Calls("AddPortMapping").back().body, HasSubstr(first_port));

    // Refused: the previous port, then three random ones, then the last error.
    igd.refuse_all_adds = true;
    auto refused = gateway.AddPortMapping(base::Background(), "udp", 4001, "", base::seconds(60));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().Message(), HasSubstr("718 ConflictInMappingEntry"));
    calls = igd.Calls("AddPortMapping");
    // One call for the first mapping, one for the refresh, and four for the refused attempt.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_THAT(calls[2].body, HasSubstr(first_port));
    // Accepting again, so that the fake is back in its normal state for the deletes.
    igd.refuse_all_adds = false;

    // Delete sends the action for the recorded port, and a second delete sends nothing.
    ASSERT_TRUE(gateway.DeletePortMapping(base::Background(), "udp", 4001));
    ASSERT_TRUE(gateway.DeletePortMapping(base::Background(), "udp", 4001));
    calls = igd.Calls("DeletePortMapping");
    ASSERT_EQ(calls.size(), 1u);
    // The refused refresh did not erase the earlier mapping: the delete still names the port from
    // the first call.
    EXPECT_THAT(calls.back().body, HasSubstr(first_port));
    EXPECT_EQ(gateway.GetDeviceAddress()->IPString(), kRouterIP);
  }));
}

TEST_F(GatewayNetnsTest, NATPMPRecordsThePortTheGatewayMappedAndDeletesNothing) {
  FakeNATPMP natpmp(kRouterIP);
  // The gateway assigns this port whatever is asked for, so the client must record the answer and
  // not its own request.
  natpmp.map_to = 40000;
  StartInRouter(nullptr, &natpmp);
  ASSERT_TRUE(net_.Run(client_, [&] {
    const base::Endpoint gw = *base::Endpoint::FromIP(kRouterIP, 0);
    auto client = RouterNATPMPClient();
    ASSERT_NE(client, nullptr);
    natpmpNAT gateway(client, gw);
    EXPECT_EQ(gateway.Type(), "NAT-PMP");
    EXPECT_EQ(gateway.GetExternalAddress()->IPString(), "203.0.113.9");
    EXPECT_EQ(gateway.GetInternalAddress()->IPString(), kClientIP);

    auto first = gateway.AddPortMapping(base::Background(), "tcp", 4001, "", base::seconds(90));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, 40000);
    auto again = gateway.AddPortMapping(base::Background(), "tcp", 4001, "", base::seconds(90));
    EXPECT_EQ(again, 40000);
    const auto requests = natpmp.Requests();
    // The external address and the two mappings; reading the internal address sends nothing.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].opcode, 2);  // TCP
    EXPECT_EQ(requests[1].internal_port, 4001);
    // The lifetime goes out in seconds, as given.
    EXPECT_EQ(requests[1].lifetime, 90u);
    EXPECT_EQ(requests[2].external_port, 40000) << "the recorded port is asked first";

    ASSERT_TRUE(gateway.DeletePortMapping(base::Background(), "tcp", 4001));
    // The delete still succeeds, although the gateway is not told.
    EXPECT_EQ(natpmp.Requests().size(), 3u) << "a delete sends nothing";
  }));
}

// The refresh reads the external address while a caller maps a port: each request must get its
// own answer, never the other's bytes.
TEST_F(GatewayNetnsTest, NATPMPRequestsFromTwoThreadsEachGetTheirOwnAnswer) {
  FakeNATPMP natpmp(kRouterIP);
  natpmp.map_to = 40000;
  StartInRouter(nullptr, &natpmp);
  ASSERT_TRUE(net_.Run(client_, [&] {
    const base::Endpoint gw = *base::Endpoint::FromIP(kRouterIP, 0);
    // Kept apart from the gateway that uses it, so that the test can read the client's count of
    // mismatched answers.
    auto shared = RouterNATPMPClient();
    ASSERT_NE(shared, nullptr);
    natpmpNAT gateway(shared, gw);
    constexpr int kRounds = 100;
    // Each list is filled by one thread only and read after the join, so neither needs a lock.
    std::vector<std::string> addresses;
    std::vector<std::string> ports;
    {
      base::Task reader([&](const base::Context&) {
        for (int i = 0; i < kRounds; ++i) {
          auto addr = gateway.GetExternalAddress();
          // A failure is stored as its message, so the comparison below fails with the reason in
          // view.
          addresses.push_back(addr ? addr->IPString() : addr.error().Message());
        }
      });
      for (int i = 0; i < kRounds; ++i) {
        auto port = gateway.AddPortMapping(base::Background(), "udp", 4001, "", base::seconds(60));
        ports.push_back(port ? std::to_string(*port) : port.error().Message());
      }
      // Both threads use the one client during the loops; from here on only this thread does.
      reader.Join();
    }
    for (const std::string& addr : addresses) EXPECT_EQ(addr, "203.0.113.9");
    for (const std::string& port : ports) EXPECT_EQ(port, "40000");
    // Right values alone could hide an answer that was crossed and then retried; the count rules
    // that out.
    EXPECT_EQ(shared->MismatchedAnswers(), 0u);

    // A gateway that answers a mapping as an address request: refused and counted, not
    // recorded as a port.
    natpmp.answer_as_address = true;
    // A new protocol and port pair has no recorded port to ask for first, so only the random
    // attempts are made.
    auto crossed = gateway.AddPortMapping(base::Background(), "tcp", 4002, "", base::seconds(60));
    ASSERT_FALSE(crossed);
    EXPECT_THAT(crossed.error().Message(),
                HasSubstr("NAT-PMP answer of type 0 to a request of type 2"));
    EXPECT_EQ(shared->MismatchedAnswers(), 3u) << "one for each of the three random ports";
  }));
}

// Deleting one protocol's mapping of a port must neither delete nor forget the other's.
TEST_F(GatewayNetnsTest, TCPAndUDPMappingsOfOnePortAreKeptApart) {
  FakeIGD igd(kRouterIP);
  FakeNATPMP natpmp(kRouterIP);
  StartInRouter(&igd, &natpmp);
  ASSERT_TRUE(net_.Run(client_, [&] {
    const base::Endpoint gw = *base::Endpoint::FromIP(kRouterIP, 0);
    auto client = RouterNATPMPClient();
    ASSERT_NE(client, nullptr);
    upnp_NAT upnp(ServiceClient("urn:schemas-upnp-org:service:WANIPConnection:1",
                                *ParseHTTPURL(igd.HTTPBase() + "/ctl")),
                  "UPNP (IP1)", RootDevice{}, *ParseHTTPURL(igd.HTTPBase() + "/d.xml"));
    natpmpNAT pmp(client, gw);
    // Both kinds of gateway go through the same steps by way of the common interface, because the
    // rule holds for each of them.
    for (NAT* gateway : std::initializer_list<NAT*>{&upnp, &pmp}) {
      SCOPED_TRACE(gateway->Type());
      // The same internal port twice, so only the protocol tells the two mappings apart.
      const auto tcp =
          gateway->AddPortMapping(base::Background(), "tcp", 4001, "", base::seconds(60));
      const auto udp =
          gateway->AddPortMapping(base::Background(), "udp", 4001, "", base::seconds(60));
      ASSERT_TRUE(tcp && udp);
      // The external ports are picked at random and could coincide, though rarely; the comparisons
      // below would then prove nothing.
      ASSERT_NE(*tcp, *udp) << "random ports collided; the test cannot tell them apart";
      ASSERT_TRUE(gateway->DeletePortMapping(base::Background(), "tcp", 4001));
      // The UDP mapping keeps its port: refreshed, it asks for that port first and gets it.
      EXPECT_EQ(gateway->AddPortMapping(base::Background(), "udp", 4001, "", base::seconds(60)),
                *udp);
      ASSERT_TRUE(gateway->DeletePortMapping(base::Background(), "udp", 4001));
    }
    // Each UPnP delete named its own protocol and external port.
    const auto deletes = igd.Calls("DeletePortMapping");
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_THAT(deletes[0].body, HasSubstr("<NewProtocol>TCP</NewProtocol>"));
    EXPECT_THAT(deletes[1].body, HasSubstr("<NewProtocol>UDP</NewProtocol>"));
    const auto adds = igd.Calls("AddPortMapping");
    // One add for TCP, one for UDP and the UDP refresh, in that order, so index 0 belongs to TCP
    // and index 1 to UDP.
    ASSERT_EQ(adds.size(), 3u);
    // Returns the opening tag and the number after it, up to the next "<". The search starts at at
    // + 1 to step over the tag's own bracket, and the body must contain the tag.
    const auto external = [](const std::string& body) {
      const size_t at = body.find("<NewExternalPort>");
      return body.substr(at, body.find('<', at + 1) - at);
    };
    EXPECT_EQ(external(deletes[0].body), external(adds[0].body));
    EXPECT_EQ(external(deletes[1].body), external(adds[1].body));
    const auto requests = natpmp.Requests();
    // Three mapping requests and none for the two deletes.
    ASSERT_EQ(requests.size(), 3u);
    // The refresh asked for the port first requested for UDP, which the TCP delete left on record.
    EXPECT_EQ(requests[2].external_port, requests[1].external_port);
  }));
}

TEST_F(GatewayNetnsTest, AnswersThatWouldAimUsElsewhereAreRefused) {
  // Listeners where refused URLs point: on the client itself and on another router address.
  testing::CountingListener on_loopback, on_own_address, on_other_host;
  // Opened in the client's namespace, since that is where a loopback address or the client's own
  // address would lead.
  ASSERT_TRUE(net_.Run(client_, [&] {
    ASSERT_TRUE(on_loopback.Start("127.0.0.1", 18080));
    ASSERT_TRUE(on_own_address.Start(kClientIP, 18081));
  }));
  ASSERT_TRUE(net_.Run(router_, [&] { ASSERT_TRUE(on_other_host.Start(kOtherRouterIP, 18082)); }));

  FakeIGD igd(kRouterIP);
  // The description itself comes from the router and is accepted; only its control URL points to
  // another host.
  igd.descriptions["/elsewhere.xml"] =
      Description(kIGD1, "urn:schemas-upnp-org:service:WANIPConnection:1", 1,
                  fmt::format("http://{}:18082/ctl", kOtherRouterIP));
  // Five locations, each refused for a reason of its own. All of them answer the first search, so
  // every refusal must leave the next location to be tried.
  igd.answers = {{kWANDevice1, kWANDevice1, "http://127.0.0.1:18080/d.xml"},
                 {kWANDevice1, kWANDevice1, fmt::format("http://{}:18081/d.xml", kClientIP)},
                 {kWANDevice1, kWANDevice1, "http://gateway.lan:18080/d.xml"},
                 {kWANDevice1, kWANDevice1, "{HTTP}/elsewhere.xml"},
                 {kWANDevice1, kWANDevice1, "{HTTP}/endless"}};
  StartInRouter(&igd, nullptr);
  // No gateway comes out of this, so the generic search runs as well and the limit has to cover
  // all the waits.
  const natsAndErrs found = Discover(base::seconds(20));
  EXPECT_TRUE(found.nats.empty());
  const std::string errors = Errors(found);
  // These follow the order of the answers: loopback, the client's own address, a host name, a
  // control URL elsewhere and a body without end.
  EXPECT_THAT(errors, HasSubstr("not a LAN device address"));
  EXPECT_THAT(errors, HasSubstr("an address of this machine"));
  EXPECT_THAT(errors, HasSubstr("host is not an IP address"));
  EXPECT_THAT(errors, HasSubstr("names another host than the description"));
  EXPECT_THAT(errors, HasSubstr("body limit exceeded"));
  // An error message alone would not show that the refusal came before the connection; that no
  // listener accepted one does.
  EXPECT_EQ(on_loopback.Accepted(), 0);
  EXPECT_EQ(on_own_address.Accepted(), 0);
  EXPECT_EQ(on_other_host.Accepted(), 0);
}

}  // namespace
}  // namespace p2p::internal::nat
