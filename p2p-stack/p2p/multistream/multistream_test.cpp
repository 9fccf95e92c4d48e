/*
 * Tests the message framing, then whole negotiations between an initiator and a responder, then
 * the lazy client and the handler table. Negotiations run over a connected socket pair with the
 * responder on a second thread, since each side blocks until the other answers. The lazy client
 * runs on one thread against a stream whose answers are written in advance and whose output is
 * recorded. On failure one side closes its connection, which is what releases the other from a
 * blocked read.
 */
#include "p2p-stack/p2p/multistream/multistream.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include "p2p-stack/core/network/testing/bytes_stream.h"
#include "p2p-stack/core/network/testing/socket_conn.h"
#include "p2p-stack/multiformats/varint.h"

namespace p2p::multistream {
namespace {

using network::testing::SocketConnPair;

TEST(MultistreamTest, MessageWireForm) {
  // The header text has 18 characters and the newline makes 19, which is 0x13. The escape ends at
  // the slash, as that is no hex digit.
  const std::string want = "\x13/multistream/1.0.0\n";
  EXPECT_EQ(EncodeMessage(kProtocolID), base::Bytes(want.begin(), want.end()));
}

// One table of known protocols against one list of proposals. The responder's handlers are null,
// because only the choice is checked.
struct NegotiationCase {
  std::string name;
  std::vector<protocol::ID> known;
  std::vector<protocol::ID> proposed;
  std::string want;  // empty: fails with ErrNotSupported
};

class NegotiationTest : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(NegotiationTest, InitiatorAndResponderAgree) {
  const auto& c = GetParam();
  auto [client, server] = SocketConnPair();
  Muxer muxer;
  for (const auto& id : c.known) muxer.AddHandler(id, nullptr);
  // SelectOneOf waits for an answer after each proposal, so the responder has to run at the same
  // time.
  auto responder = std::async(std::launch::async, [&, srv = server] {
    auto got = muxer.Negotiate(*srv);
    if (!got) {
      // Closing lets a client that still waits for an answer fail instead of hanging.
      EXPECT_TRUE(srv->Close().has_value());
    }
    return got;
  });
  auto chosen = SelectOneOf(c.proposed, *client);
  if (c.want.empty()) {
    ASSERT_FALSE(chosen.has_value());
    EXPECT_TRUE(chosen.error().Is(ErrNotSupported)) << chosen.error();
    // After its last "na" the responder waits for a further proposal. Only this close ends that
    // read, so it must come before responder.get().
    EXPECT_TRUE(client->Close().has_value());
    EXPECT_FALSE(responder.get().has_value());
    return;
  }
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(*chosen, c.want);
  auto answered = responder.get();
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_EQ(answered->Protocol, c.want);

  // Negotiation consumed exactly its own bytes: what follows belongs to the chosen protocol.
  base::Bytes payload = {'h', 'i'};
  ASSERT_TRUE(client->Write(payload).has_value());
  base::Bytes got(2);
  // A failed read counts as 0 bytes here and so shows up as a mismatch.
  ASSERT_EQ(server->Read(got).value_or(0), 2u);
  EXPECT_EQ(got, payload);
}

// In LaterTaken the responder refuses /a and /c before it echoes /b. In InitiatorOrderWins the
// table lists /b first, yet /a is chosen because it is proposed first and is known.
INSTANTIATE_TEST_SUITE_P(
    Cases, NegotiationTest,
    ::testing::Values(NegotiationCase{"FirstTaken", {"/a", "/b"}, {"/a", "/b"}, "/a"},
                      NegotiationCase{"LaterTaken", {"/b"}, {"/a", "/c", "/b"}, "/b"},
                      NegotiationCase{"InitiatorOrderWins", {"/b", "/a"}, {"/a", "/b"}, "/a"},
                      NegotiationCase{"NoneKnown", {"/x"}, {"/a", "/b"}, ""}),
    [](const auto& info) { return info.param.name; });

TEST(MultistreamTest, RefusesOversizedMessageWithoutReadingIt) {
  auto [a, b] = SocketConnPair();
  base::Bytes big;
  // Only the length is sent, and the sender stays open. A reader that went on to the body would
  // block here instead of returning the error.
  multiformats::AppendUvarint(big, uint64_t{1} << 40);
  ASSERT_TRUE(a->Write(big).has_value());
  auto got = ReadMessage(*b);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrMessageTooLarge)) << got.error();
}

TEST(MultistreamTest, MalformedMessages) {
  struct Case {
    std::string name;
    base::Bytes wire;
  };
  // Each input breaks one rule. In NonMinimalLength the bytes 0x82 0x00 stand for 2, which fits in
  // one byte; the body "a\n" is well formed, so only the form of the length can be refused.
  // TruncatedBody announces 5 bytes and delivers 2.
  const std::vector<Case> cases = {
      {"NoNewline", {3, 'a', 'b', 'c'}},
      {"Empty", {0}},
      {"NonMinimalLength", {0x82, 0x00, 'a', '\n'}},
      {"TruncatedBody", {5, 'a', 'b'}},
  };
  for (const auto& c : cases) {
    auto [a, b] = SocketConnPair();
    ASSERT_TRUE(a->Write(c.wire).has_value());
    // Turns the missing bytes of the truncated case into an end of input, where an open connection
    // would keep the reader waiting.
    EXPECT_TRUE(a->Close().has_value());
    EXPECT_FALSE(ReadMessage(*b).has_value()) << c.name;
  }
}

TEST(MultistreamTest, WrongHeaderIsRefused) {
  auto [client, server] = SocketConnPair();
  base::Bytes wire = EncodeMessage("/multistream/2.0.0");
  // A proposal the muxer knows follows the wrong header, so the header alone can be the cause of
  // the failure.
  base::Bytes proposal = EncodeMessage("/a");
  wire.insert(wire.end(), proposal.begin(), proposal.end());
  ASSERT_TRUE(client->Write(wire).has_value());
  Muxer muxer;
  muxer.AddHandler("/a", nullptr);
  auto got = muxer.Negotiate(*server);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("unexpected multistream header"), std::string::npos);
}

// One negotiation over a fresh connection: what the initiator chose and what the responder
// answered.
struct Outcome {
  base::Result<protocol::ID> chosen;
  base::Result<host::Switch::Negotiated> answered;
};
// Runs both sides to their end and returns both results, so that a test can compare them.
Outcome Negotiation(const Muxer& muxer, const std::vector<protocol::ID>& proposals) {
  auto [client, server] = SocketConnPair();
  auto responder = std::async(std::launch::async, [&muxer, srv = server] {
    auto got = muxer.Negotiate(*srv);
    if (!got) std::ignore = srv->Close();
    return got;
  });
  auto chosen = SelectOneOf(proposals, *client);
  // Must precede responder.get(): when every proposal was refused, the responder is still waiting
  // for the next one.
  std::ignore = client->Close();
  return {std::move(chosen), responder.get()};
}

// Which handler of the table served a stream: each handler names itself in its error.
host::HandlerFunc Named(std::string name) {
  // The name is captured by value, since the handler outlives this call. The stream is ignored,
  // which lets tests call the handler with a null one.
  return [name](const protocol::ID&, std::shared_ptr<network::Stream>) -> base::Result<void> {
    return std::unexpected(base::Error(name));
  };
}

// Frames each text as a message and appends the tail unframed, the way application data follows a
// negotiation.
base::Bytes Messages(std::vector<std::string> texts, std::string_view tail = "") {
  base::Bytes out;
  for (const auto& t : texts) {
    base::Bytes m = EncodeMessage(t);
    out.insert(out.end(), m.begin(), m.end());
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(LazyClientTest, TheProposalTravelsWithTheFirstWriteAndTheAnswerIsReadFirst) {
  // The peer's whole side is prepared beforehand: its header, its echo and then four bytes of
  // data.
  network::testing::BytesStream stream(Messages({"/multistream/1.0.0", "/p/1.0.0"}, "pong"));
  LazyClientConn lazy(stream, "/p/1.0.0");
  EXPECT_TRUE(stream.Written().empty()) << "nothing goes out before the first write";
  const std::string ping = "ping";
  ASSERT_TRUE(lazy.Write(std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()))
                  .has_value());
  EXPECT_EQ(stream.Written(), Messages({"/multistream/1.0.0", "/p/1.0.0"}, "ping"))
      << "one write: header, proposal and data";
  ASSERT_TRUE(lazy.Flush().has_value());
  EXPECT_EQ(stream.Written().size(), Messages({"/multistream/1.0.0", "/p/1.0.0"}, "ping").size())
      << "a flush after the first write sends nothing";
  std::array<uint8_t, 4> buf{};
  // The two answers must be consumed inside this call, so that the buffer receives "pong" and not
  // negotiation bytes.
  auto n = lazy.Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), "pong");
}

TEST(LazyClientTest, AnswersOtherThanTheEchoFailEveryRead) {
  struct Case {
    const char* name;
    base::Bytes answer;
    const char* error;
  };
  const Case cases[] = {
      {"refused", Messages({"/multistream/1.0.0", "na"}), "protocols not supported: /p/1.0.0"},
      {"another protocol", Messages({"/multistream/1.0.0", "/q/1.0.0"}),
       "unexpected answer \"/q/1.0.0\" to proposal \"/p/1.0.0\""},
      {"wrong header", Messages({"/other/1.0.0"}), "unexpected multistream header"},
      {"closed at once", {}, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    network::testing::BytesStream stream(c.answer);
    LazyClientConn lazy(stream, "/p/1.0.0");
    std::array<uint8_t, 4> buf{};
    // The second read must repeat the first error. After a refusal the stream has nothing left, so
    // reading the answers anew would report the end of input instead of the refusal.
    for (int i = 0; i < 2; ++i) {
      auto n = lazy.Read(buf);
      ASSERT_FALSE(n.has_value());
      EXPECT_NE(n.error().Message().find(c.error), std::string::npos) << n.error();
    }
    EXPECT_EQ(stream.Written(), Messages({"/multistream/1.0.0", "/p/1.0.0"}))
        << "a first read proposes, or the peer would never answer";
  }
}

TEST(MuxerTest, HandlerTableChoosesReplacesAndRemoves) {
  Muxer muxer;
  muxer.AddHandler("/a", Named("first /a"));
  // The function wants the prefix "/b/", which the registered ID "/b" itself lacks. This separates
  // matching by function from matching by ID.
  muxer.AddHandlerWithFunc(
      "/b", [](const protocol::ID& id) { return id.starts_with("/b/"); }, Named("/b family"));
  muxer.AddHandler("/a", Named("second /a"));
  EXPECT_EQ(muxer.Protocols(), (protocol::IDs{"/a", "/b"})) << "replaced in place, not appended";

  struct Case {
    std::string name;
    std::vector<protocol::ID> proposals;
    std::string protocol;  // empty: nothing is taken
    std::string handler;
  };
  // In the second case /x is refused and /b/2.0 is accepted by the function of the entry "/b". In
  // the third, "/b" equals a registered ID but fails that entry's function, so nothing is taken.
  const std::vector<Case> cases = {
      {"SecondRegistrationServes", {"/a"}, "/a", "second /a"},
      {"MatchTakesTheProposedID", {"/x", "/b/2.0"}, "/b/2.0", "/b family"},
      {"MatchAloneDecides", {"/b"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Negotiation(muxer, c.proposals);
    if (c.protocol.empty()) {
      ASSERT_FALSE(got.chosen.has_value());
      EXPECT_TRUE(got.chosen.error().Is(ErrNotSupported)) << got.chosen.error();
      continue;
    }
    ASSERT_TRUE(got.chosen.has_value()) << got.chosen.error();
    ASSERT_TRUE(got.answered.has_value()) << got.answered.error();
    EXPECT_EQ(*got.chosen, c.protocol);
    // The responder reports the ID as proposed, here "/b/2.0", and not the "/b" under which the
    // entry is listed.
    EXPECT_EQ(got.answered->Protocol, c.protocol);
    ASSERT_TRUE(got.answered->Handler);
    // The error text tells which registration was chosen, for instance "second /a" after the
    // replacement.
    EXPECT_EQ(got.answered->Handler(c.protocol, nullptr).error().Message(), c.handler);
  }

  // Removing an unknown ID must leave the table as it was; the check below sees just "/b" once /a
  // is removed too.
  muxer.RemoveHandler("/never-added");
  muxer.RemoveHandler("/a");
  EXPECT_EQ(muxer.Protocols(), (protocol::IDs{"/b"}));
  auto gone = Negotiation(muxer, {"/a"});
  EXPECT_FALSE(gone.chosen.has_value());
}

// Hosts register and remove handlers while inbound streams negotiate; a protocol that stays
// registered throughout must be taken every time.
TEST(MuxerTest, RegistrationDuringNegotiation) {
  Muxer muxer;
  muxer.AddHandler("/stays", Named("stays"));
  // Read by the churn thread while this one sets it, hence atomic.
  std::atomic<bool> done = false;
  auto churn = std::async(std::launch::async, [&] {
    for (int i = 0; !done; ++i) {
      // The IDs cycle through /churn/0 to /churn/7, so the /churn/3 proposed below is present only
      // some of the time.
      const protocol::ID id = "/churn/" + std::to_string(i % 8);
      muxer.AddHandlerWithFunc(
          id, [id](const protocol::ID& p) { return p == id; }, Named(id));
      std::ignore = muxer.Protocols();
      muxer.RemoveHandler(id);
    }
  });
  for (int i = 0; i < 50; ++i) {
    auto got = Negotiation(muxer, {"/churn/3", "/stays"});
    ASSERT_TRUE(got.chosen.has_value()) << got.chosen.error();
    // Either result is right: /churn/3 when it happens to be registered at its lookup, otherwise
    // "na" and then /stays.
    EXPECT_TRUE(*got.chosen == "/stays" || *got.chosen == "/churn/3") << *got.chosen;
  }
  // Must come before churn.get(), as the loop has no other end.
  done = true;
  churn.get();
}

}  // namespace
}  // namespace p2p::multistream
