/*
 * Runs client::DialBack against a peer whose answer each test picks, and checks the returned
 * error, the status given to the tracer and the request that was sent. In the fixture, node A asks
 * over a loopback connection, and B's handler queues the request before it writes the scripted
 * answer. Calls share answer_ and requests_, so they run one after another. The last test uses a
 * ScriptedHost instead, where the stream's scope can refuse the service or the memory and records
 * what was reserved.
 */
#include "p2p-stack/p2p/host/autonat/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/full_io.h"
#include "p2p-stack/multiformats/varint.h"
#include "p2p-stack/p2p/host/autonat/error.h"
#include "p2p-stack/p2p/host/autonat/message.h"
#include "p2p-stack/p2p/host/autonat/testing/recording_tracer.h"
#include "p2p-stack/p2p/host/autonat/testing/scripted_host.h"
#include "p2p-stack/p2p/host/blank/blank.h"
#include "p2p-stack/p2p/net/swarm/testing/loopback_swarm.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"

namespace p2p::autonat {
namespace {

using namespace std::chrono_literals;
using swarm::testing::LoopbackSwarm;
using swarm::testing::NewLoopbackSwarm;
using ::testing::HasSubstr;
namespace pb = ::autonat::pb;

// One budget for a whole test, not for each call: ctx_ is made once per fixture, so all cases of a
// table share these 10 s.
constexpr base::Duration kWatchdog = 10s;

// Puts the length before the body as a varint and does not check that the body is a valid message,
// so broken answers can be sent too. The two bytes 08 07 go out as 02 08 07; a body of 4097 bytes
// gets the prefix 81 20.
base::Bytes Framed(const std::string& body) {
  base::Bytes out;
  multiformats::AppendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

base::Bytes Encoded(const pb::Message& m) { return Framed(m.SerializeAsString()); }

// Calling mutable_dialresponse creates the submessage, so with neither status nor text the answer
// has no dialResponse at all, while a text alone gives one that lacks a status.
pb::Message Response(std::optional<pb::Message_ResponseStatus> status, const char* text = nullptr) {
  pb::Message m;
  m.set_type(pb::Message::DIAL_RESPONSE);
  if (status) m.mutable_dialresponse()->set_status(*status);
  if (text != nullptr) m.mutable_dialresponse()->set_statustext(text);
  return m;
}

// Node B answers every AutoNAT stream with scripted bytes, after reading the request.
class DialBackClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* n : {&a_, &b_}) {
      auto s = NewLoopbackSwarm();
      ASSERT_TRUE(s.has_value()) << s.error();
      *n = std::move(*s);
    }
    ha_ = blank::NewBlankHost(a_->swarm, {[this](blank::config& c) { c.eventBus = a_->bus; }});
    hb_ = blank::NewBlankHost(b_->swarm, {[this](blank::config& c) { c.eventBus = b_->bus; }});
    ASSERT_TRUE(ha_ && hb_);
    ASSERT_TRUE(ha_->Connect(ctx_, b_->Info()).has_value());
    hb_->SetStreamHandler(std::string(kProtocol), [this](std::shared_ptr<network::Stream> s) {
      pb::Message req;
      circuitv2::DelimitedReader reader(*s, kMaxMsgSize);
      if (!reader.ReadMsg(req)) return;
      // Queued before the answer is written, so a test that has seen the answer finds the request
      // waiting. TryPush does not wait for room, so a test with more than 8 calls has to pop as it
      // goes.
      std::ignore = requests_.TryPush(req);
      std::ignore = base::WriteFull(*s, answer_);
      // Ends the answer. With an empty answer_ this is what the client sees as EOF; otherwise its
      // read would wait for the deadline.
      std::ignore = s->CloseWrite();
    });
  }

  base::Result<void> DialBack(const base::Bytes& answer,
                              std::vector<multiaddr::Multiaddr> addrs = {}) {
    // Set before the stream is opened, because the handler reads it as soon as the request has
    // arrived. The client is made anew on each call and so takes the tracer_ of that moment.
    answer_ = answer;
    client c(
        *ha_, [addrs] { return addrs; }, tracer_);
    return c.DialBack(ctx_, b_->id);
  }

  std::pair<base::Context, base::CancelFunc> timeout_ =
      base::WithTimeout(base::Background(), kWatchdog);
  // Must stay below timeout_: members are initialised in the order of their declaration, and this
  // one copies from it.
  base::Context ctx_ = timeout_.first;
  std::unique_ptr<LoopbackSwarm> a_, b_;
  std::shared_ptr<blank::BlankHost> ha_, hb_;
  base::Chan<pb::Message> requests_{8};
  base::Bytes answer_;
  std::shared_ptr<testing::RecordingTracer> tracer_ = std::make_shared<testing::RecordingTracer>();
};

TEST_F(DialBackClientTest, AnswersAndTheirOutcomes) {
  // Both messages carry status OK, so a client that skipped the type check would report success. A
  // missing type is read as DIAL, hence the same error text for the two.
  pb::Message untyped = Response(pb::Message::OK);
  untyped.clear_type();
  pb::Message dial = Response(pb::Message::OK);
  dial.set_type(pb::Message::DIAL);
  struct Case {
    const char* name;
    base::Bytes answer;
    const char* error;  // nullptr: success
    // Status numbers the tracer must have seen. A refusal is recorded as well, since the client
    // reports a known status before it turns it into an error; the list is empty where DialBack
    // returns before that point.
    std::vector<int> received;
  };
  const Case cases[] = {
      {"OK", Encoded(Response(pb::Message::OK)), nullptr, {0}},
      // Neither success nor a refusal: the detector reads these as unknown.
      {"no dialResponse", Encoded(Response(std::nullopt)), "dial-back answer without a status", {}},
      {"a response without status",
       [] {
         pb::Message m = Response(std::nullopt);
         m.mutable_dialresponse()->set_statustext("x");
         return Encoded(m);
       }(),
       "dial-back answer without a status",
       {}},
      // type DIAL_RESPONSE, dialResponse {status 102}: proto2 reads the unnamed number as OK.
      {"a status without a name",
       Framed("\x08\x01\x1a\x02\x08\x66"),
       "dial-back answer with unknown status 102",
       {}},
      {"type DIAL", Encoded(dial), "unexpected response: DIAL", {}},
      {"no type", Encoded(untyped), "unexpected response: DIAL", {}},
      {"a type without a name", Framed("\x08\x07"), "unexpected response: 7", {}},
      {"announces 4097 bytes", Framed(std::string(4097, '\0')), "message too large", {}},
      {"refused",
       Encoded(Response(pb::Message::E_DIAL_REFUSED, "too many dials")),
       "AutoNAT error: too many dials (E_DIAL_REFUSED)",
       {101}},
      {"dial error without text",
       Encoded(Response(pb::Message::E_DIAL_ERROR)),
       "AutoNAT error:  (E_DIAL_ERROR)",
       {100}},
      {"nothing but the end of the stream", {}, "EOF", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tracer keeps the statuses of earlier cases out of the comparison; it has to be in
    // place before DialBack hands it to the client.
    tracer_ = std::make_shared<testing::RecordingTracer>();
    auto r = DialBack(c.answer);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    }
    EXPECT_EQ(tracer_->Received(), c.received);
    // Holds for the failing cases too, as the client sends before it judges the answer. The pop
    // also empties the queue for the next case.
    EXPECT_TRUE(requests_.Pop(ctx_).has_value()) << "the request reached the peer";
  }
}

TEST_F(DialBackClientTest, RefusalIsRecognisedByItsOwnKindOnly) {
  auto r = DialBack(Encoded(Response(pb::Message::E_DIAL_REFUSED, "too many dials")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsDialRefused(r.error()));
  EXPECT_FALSE(IsDialError(r.error()));
  ASSERT_NE(AsError(r.error()), nullptr);
  EXPECT_EQ(AsError(r.error())->Text, "too many dials");
  // Wrapping hides the kind: IsDialRefused and AsError look at the error itself, not at what it
  // wraps. Code that acts on a refusal must therefore test the error before adding context to it.
  const base::Error wrapped = base::Wrap(r.error(), "probe");
  EXPECT_FALSE(IsDialRefused(wrapped));
  EXPECT_EQ(AsError(wrapped), nullptr);
  EXPECT_TRUE(IsDialError(NewError(pb::Message::E_DIAL_ERROR, "dial failed")));
  EXPECT_FALSE(IsDialError(base::Errorf("x: {}", NewError(pb::Message::E_DIAL_ERROR, "y"))));
}

TEST_F(DialBackClientTest, TheRequestNamesThisNodeAndItsAddresses) {
  const auto a1 = *multiaddr::Multiaddr::Parse("/ip4/5.5.5.5/tcp/4001");
  const auto a2 = *multiaddr::Multiaddr::Parse("/ip6/2600::1/udp/4001/quic-v1");
  // With no addresses the request must still name the peer. With two, they must arrive in binary
  // form and in the order given.
  for (const auto& addrs :
       {std::vector<multiaddr::Multiaddr>{}, std::vector<multiaddr::Multiaddr>{a1, a2}}) {
    SCOPED_TRACE(addrs.size());
    ASSERT_TRUE(DialBack(Encoded(Response(pb::Message::OK)), addrs).has_value());
    auto req = requests_.Pop(ctx_);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->type(), pb::Message::DIAL);
    ASSERT_TRUE(req->dial().has_peer());
    EXPECT_EQ(req->dial().peer().id(), base::AsString(a_->id.Bytes()));
    ASSERT_EQ(req->dial().peer().addrs_size(), static_cast<int>(addrs.size()));
    for (size_t i = 0; i < addrs.size(); ++i) {
      EXPECT_EQ(req->dial().peer().addrs(static_cast<int>(i)), base::AsString(addrs[i].Bytes()));
    }
  }
}

TEST_F(DialBackClientTest, APeerWithoutTheProtocolFailsToOpen) {
  // The connection made in SetUp stays up, so the failure comes from negotiating the protocol and
  // not from reaching the peer.
  hb_->RemoveStreamHandler(std::string(kProtocol));
  auto r = DialBack(Encoded(Response(pb::Message::OK)));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("failed to negotiate protocol"));
}

TEST(DialBackClientScopeTest, AttachAndReserveFailuresResetAndReservationsAreReleased) {
  struct Case {
    const char* name;
    bool refuse_service, refuse_memory;
    const char* error;
  };
  const Case cases[] = {
      {"service refused", true, false, "service refused"},
      {"memory refused", false, true, "memory refused"},
      {"both granted", false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedHost h;
    h.refuse_service = c.refuse_service;
    h.refuse_memory = c.refuse_memory;
    // The reply is queued first because DialBack blocks this thread until it has an answer. In the
    // refused cases the client returns before it writes or reads, and the reply stays unused.
    ASSERT_TRUE(h.replies.TryPush(testing::AnswerWith(pb::Message::OK)));
    client cli(
        h, [] { return std::vector<multiaddr::Multiaddr>{}; }, nullptr);
    auto r = cli.DialBack(base::Background(), testing::RandomPeer());
    if (c.error != nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(h.LastScope()->Service(), "libp2p.autonat");
      // The peak proves that memory was reserved at all; by now the current amount is back to zero
      // and could not show it.
      EXPECT_EQ(h.LastScope()->peak, 4096);
      EXPECT_EQ(h.LastScope()->last_priority, 255);
    }
    // Checked after refusals too: a reservation that outlived a failed call would add up over many
    // probes.
    EXPECT_EQ(h.LastScope()->reserved, 0) << "released on return";
  }
}

}  // namespace
}  // namespace p2p::autonat
