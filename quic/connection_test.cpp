/*
 * Follows a connection from the transport parameters it announces, through time-outs and handshake
 * steps, to the ways it can end. Some tests start the run loop and watch it from outside; others
 * leave it unstarted and call run-loop methods themselves, so that the test thread takes the
 * loop's place. Closing records a cause, and the loop then decides whether a CONNECTION_CLOSE goes
 * out and whether a stub stays in the routing table for the connection's ID. Protocol time is the
 * fixture's clock, which moves when a test moves it, while the 10 s limits on waits just keep a
 * failing test from hanging.
 */
#include "quic/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quic/closed_conn.h"
#include "quic/internal/qerr/errors.h"
#include "quic/testing/connection_fixture.h"
#include "quic/testing/connection_peer.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::EncryptionLevel;
using protocol::Perspective;
using testing::ConnectionFixture;
using testing::FakeSendConn;
using ::testing::HasSubstr;

ConnectionFixture::Options ClientWithInitialKeysOnly() {
  ConnectionFixture::Options o;
  o.perspective = Perspective::kClient;
  o.levels = {EncryptionLevel::kInitial};
  // The time-out test counts on these 2 s: they leave room for probes, the first of which is due
  // after 200 ms.
  o.config.HandshakeIdleTimeout = 2s;
  // Still lets through the line about destroying the connection, which the time-out test looks for
  // in the log.
  o.logger = utils::Logger(utils::LogLevel::kError);
  return o;
}

// Builds the event by which the handshake hands the connection `len` bytes to send in Initial
// packets. The tests depend on the amount of data, not on its content.
handshake::Event WriteInitial(size_t len) {
  return {.Kind = handshake::EventKind::EventWriteInitialData, .Data = base::Bytes(len, 0x16)};
}

// A server that has only 1-RTT keys: its CONNECTION_CLOSE is a single 1-RTT packet.
ConnectionFixture::Options EstablishedServer() {
  ConnectionFixture::Options o;
  o.levels = {EncryptionLevel::k1RTT};
  return o;
}

// The parameters are caught twice, as the fixture received them and as the tracer saw them, and
// both must carry the same ACK delay. With datagrams enabled the frame limit is 16383 and the
// delay 52 ms; without them the limit is the invalid byte count and the delay 26 ms.
TEST(ConnectionTransportParametersTest, AnnouncedPerSideAndDatagramSupport) {
  struct Case {
    const char* name;
    Perspective perspective;
    bool datagrams;
    base::Duration max_ack_delay;
    protocol::ByteCount max_datagram_frame_size;
  };
  const Case cases[] = {
      {"server with datagrams", Perspective::kServer, true, 52ms, 16383},
      {"server without datagrams", Perspective::kServer, false, 26ms, protocol::kInvalidByteCount},
      // Gaming mode holds ACKs back up to 50 ms, so both sides announce 52 ms.
      {"client with datagrams", Perspective::kClient, true, 52ms, 16383},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionFixture::Options o;
    o.perspective = c.perspective;
    o.config.EnableDatagrams = c.datagrams;
    // Declared ahead of the fixture because the tracer callback writes to it by reference.
    std::optional<wire::TransportParameters> traced;
    o.tracer = std::make_shared<logging::ConnectionTracer>();
    // Has to be in place before the fixture is built: the connection reports its parameters during
    // construction, and this test never calls Start.
    o.tracer->SentTransportParameters = [&](const wire::TransportParameters& p) { traced = p; };
    ConnectionFixture f(std::move(o));
    ASSERT_TRUE(f.params.has_value());
    ASSERT_TRUE(traced.has_value());
    const wire::TransportParameters& p = *f.params;
    EXPECT_EQ(p.MaxAckDelay, c.max_ack_delay);
    EXPECT_EQ(traced->MaxAckDelay, c.max_ack_delay);
    EXPECT_EQ(p.MaxDatagramFrameSize, c.max_datagram_frame_size);
    EXPECT_EQ(p.AckDelayExponent, 3);
    EXPECT_EQ(p.MaxUDPPayloadSize, 1452);
    EXPECT_TRUE(p.DisableActiveMigration);
    EXPECT_EQ(p.ActiveConnectionIDLimit, 4u);
    EXPECT_EQ(p.InitialSourceConnectionID, ConnectionFixture::kOwnConnID);
    // The reset token and the original destination ID are for a server to announce; a client that
    // sent them would break the protocol.
    if (c.perspective == Perspective::kServer) {
      EXPECT_TRUE(p.StatelessResetToken.has_value());
      EXPECT_EQ(p.OriginalDestinationConnectionID, ConnectionFixture::kInitialDestConnID);
    } else {
      EXPECT_FALSE(p.StatelessResetToken.has_value());
      EXPECT_EQ(p.OriginalDestinationConnectionID.Len(), 0);
    }
    // No Retry took place, so neither side may name a Retry source ID.
    EXPECT_FALSE(p.RetrySourceConnectionID.has_value());
    // What a lone packet at the starting size carries: the peer's ID, two-byte packet numbers,
    // the tag and the DATAGRAM frame's type and two-byte length around the payload.
    EXPECT_EQ(
        connectionPeer::CurrentMTUEstimate(*f.c).load(),
        f.c->maxPacketSize() - (1 + connectionPeer::HandshakeDestConnID(*f.c).Len() + 2 + 16) - 3);
  }
}

// Pins the time-out from both sides: 1 ms before the 2 s are over the connection still runs, and
// at exactly 2 s it has ended. The probes sent in between must not push the deadline back, as the
// peer never answered.
TEST(ConnectionRunTest, UnansweredClientInitialTimesOutOneHandshakeIdleTimeoutAfterItWasSent) {
  ConnectionFixture::Options o = ClientWithInitialKeysOnly();
  o.events = {WriteInitial(300)};
  ConnectionFixture f(std::move(o));
  ::testing::internal::CaptureStderr();
  f.Start();

  ASSERT_TRUE(f.conn->WaitForWrites(1, 10s));
  const FakeSendConn::Written first = f.conn->Writes().front();
  // 300 bytes of handshake data do not fill this datagram; a client pads the datagrams that carry
  // its Initial packets.
  EXPECT_EQ(first.data.size(), 1280u);
  EXPECT_EQ(first.gso_size, 0);
  // The deadline counts from the instant of the first send, so the later checks are built on the
  // recorded time and not on the time of Start.
  const base::Time t0 = first.at;

  // Probes go out while the clock moves to t0 + 2 s - 1 ms (the loop may wake at any instant
  // the clock passes on its way, from the first probe time-out on); the connection lives on.
  ASSERT_TRUE(f.SetClockUntil(t0 + 2s - 1ms,
                              [&](base::Duration d) { return f.conn->WaitForWrites(2, d); }));
  EXPECT_GE(f.conn->Writes()[1].at, t0 + 200ms);
  EXPECT_LE(f.conn->Writes()[1].at, t0 + 2s - 1ms);
  // A zero wait just polls: the run must not have ended yet.
  EXPECT_FALSE(f.WaitEnded(0s));

  ASSERT_TRUE(f.SetClockUntil(t0 + 2s, [&](base::Duration d) { return f.WaitEnded(d); }));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.RunResult().Message(), "timeout: no recent network activity");
  EXPECT_NE(f.RunResult().As<qerr::IdleTimeoutError>(), nullptr);
  EXPECT_THAT(log, HasSubstr("Destroying connection: timeout: no recent network activity"));

  const auto packets = f.WrittenPackets();
  ASSERT_GE(packets.size(), 2u);
  // Covers the first flight and the probes alike: a client without further keys can send nothing
  // but Initial packets.
  for (const auto& p : packets) {
    EXPECT_EQ(p.level, EncryptionLevel::kInitial);
    EXPECT_FALSE(p.close.has_value()) << "a time-out sends no CONNECTION_CLOSE";
  }
  // With no CONNECTION_CLOSE to repeat, the ID is removed at once and no stub takes its place.
  EXPECT_EQ(f.routing->Get(ConnectionFixture::kOwnConnID), nullptr);
  EXPECT_NE(f.c->Context().Cause().As<qerr::IdleTimeoutError>(), nullptr);
}

// Run-loop work from another task while the loop runs is a race on the connection's record; the
// builds with debug checks stop at the first such call instead of corrupting it.
TEST(ConnectionRunDeathTest, RunLoopWorkOnAnotherTaskStopsTheProcess) {
  if (!ZERLA_DEBUG_CHECKS_LIVE) GTEST_SKIP() << "debug checks are compiled out of this build";
  ConnectionFixture::Options o = ClientWithInitialKeysOnly();
  o.events = {WriteInitial(300)};
  ConnectionFixture f(std::move(o));
  f.Start();
  // Ownership is settled once the loop has written something. Before that, a call from the test
  // thread could pass the check, as it does in the tests that never start the loop.
  ASSERT_TRUE(f.conn->WaitForWrites(1, 10s));  // the loop runs
  // The call runs in a child process, so the death leaves this process and its connection
  // untouched.
  EXPECT_DEATH((void)f.c->triggerSending(f.clock.Now()),
               "BUG: connection::triggerSending called off its owning thread");
}

// The clock stands exactly on the probe time-out (200 ms before an RTT sample) when the loop
// wakes: a due alarm must be handled then, or it is never armed again for that instant.
TEST(ConnectionRunTest, ProbeTimeOutHandledWhenTheClockStandsOnItsInstant) {
  ConnectionFixture::Options o = ClientWithInitialKeysOnly();
  o.events = {WriteInitial(300)};
  ConnectionFixture f(std::move(o));
  f.Start();

  ASSERT_TRUE(f.conn->WaitForWrites(1, 10s));
  const base::Time t0 = f.conn->Writes().front().at;
  // connectionTimer::Due treats an instant equal to the clock as come, and SetTimer ignores an
  // alarm that is not later than the last one read. A pass that woke at t0 + 200 ms but took the
  // alarm for a future one would therefore lose it.
  ASSERT_TRUE(
      f.SetClockUntil(t0 + 200ms, [&](base::Duration d) { return f.conn->WaitForWrites(2, d); }));
  EXPECT_EQ(f.conn->Writes()[1].at, t0 + 200ms);
}

// An error from starting the handshake is returned from the run and becomes the context's cause
// unchanged. It is not turned into a transport error, and nothing is written.
TEST(ConnectionRunTest, HandshakeStartFailureEndsRunWithoutClosePath) {
  ConnectionFixture f(ClientWithInitialKeysOnly());
  f.driver->FailStart(base::Error("tls refused"));
  f.Start();
  ASSERT_TRUE(f.WaitEnded());
  EXPECT_EQ(f.RunResult().Message(), "tls refused");
  EXPECT_EQ(f.c->Context().Cause().Message(), "tls refused");
  EXPECT_TRUE(f.conn->Writes().empty());
}

// Without a packet sent, the server knows nothing of this connection and there is nobody to tell.
// The ID is therefore freed at once, yet the context still reports the application's own error
// code.
TEST(ConnectionCloseTest, ClientClosingBeforeItsFirstPacketSendsNothing) {
  ConnectionFixture f(ClientWithInitialKeysOnly());  // no handshake data: nothing to send
  f.Start();
  ASSERT_TRUE(f.c->CloseWithError(0x7, "early").has_value());
  ASSERT_TRUE(f.WaitEnded());
  EXPECT_TRUE(f.conn->Writes().empty());
  EXPECT_EQ(f.routing->Get(ConnectionFixture::kOwnConnID), nullptr);
  const auto* app = f.c->Context().Cause().As<qerr::ApplicationError>();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->ErrorCode, 0x7u);
}

// Closes a running connection from the test thread in two ways. An application close keeps its
// code and reason on the wire; an error of no known kind goes out as a transport close with the
// internal error code 0x1 and its message as the reason.
TEST(ConnectionCloseTest, LocalCloseSendsOneCloseAndLeavesAStubForFiveSeconds) {
  struct Case {
    const char* name;
    std::function<void(connection&)> close;
    bool application;
    uint64_t code;
    const char* reason;
  };
  const Case cases[] = {
      {"application close", [](connection& c) { ASSERT_TRUE(c.CloseWithError(0x42, "bye")); }, true,
       0x42, "bye"},
      {"unclassified cause", [](connection& c) { c.closeLocal(base::Error("boom")); }, false, 0x1,
       "boom"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnectionFixture f(EstablishedServer());
    f.Start();
    tc.close(*f.c);
    ASSERT_TRUE(f.WaitEnded());

    // Counted after the run has ended, so a second CONNECTION_CLOSE could not slip in behind the
    // check.
    ASSERT_EQ(f.conn->Writes().size(), 1u);
    EXPECT_EQ(f.conn->Writes()[0].gso_size, 0);
    const auto packets = f.WrittenPackets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].level, EncryptionLevel::k1RTT);
    ASSERT_TRUE(packets[0].close.has_value());
    EXPECT_EQ(packets[0].close->IsApplicationError, tc.application);
    EXPECT_EQ(packets[0].close->ErrorCode, tc.code);
    EXPECT_EQ(packets[0].close->ReasonPhrase, tc.reason);

    // The context's cause has to match what the peer was told, so for the unclassified error it is
    // the transport error and not the plain one passed in.
    const base::Error cause = f.c->Context().Cause();
    if (tc.application) {
      const auto* app = cause.As<qerr::ApplicationError>();
      ASSERT_NE(app, nullptr);
      EXPECT_EQ(app->ErrorCode, 0x42u);
      EXPECT_EQ(app->ErrorMessage, "bye");
    } else {
      // run returns the error that went out, not the one first recorded.
      const auto* transport = f.RunResult().As<qerr::TransportError>();
      ASSERT_NE(transport, nullptr);
      EXPECT_EQ(transport->ErrorCode, qerr::TransportErrorCode::kInternalError);
      EXPECT_EQ(transport->ErrorMessage, "boom");
      EXPECT_NE(cause.As<qerr::TransportError>(), nullptr);
    }

    auto stub = f.routing->Get(ConnectionFixture::kOwnConnID);
    // The stub takes over the ID, so late packets from the peer still find a handler. The cast
    // gives null for a missing entry too, so this one check covers both.
    EXPECT_NE(dynamic_cast<closedLocalConn*>(stub.get()), nullptr);
    // A second close records nothing and returns at once.
    ASSERT_TRUE(f.c->CloseWithError(0x1, "again").has_value());
    EXPECT_EQ(f.conn->Writes().size(), 1u);

    // Moving the fixture's clock by the stub's full lifetime removes it; no real time passes.
    f.clock.Advance(5s);
    EXPECT_EQ(f.routing->Get(ConnectionFixture::kOwnConnID), nullptr);
  }
}

// Whatever is recorded first decides how the connection ends. The later calls include destroyImpl,
// which would suppress the CONNECTION_CLOSE if it could replace the cause, so both the message and
// the single write are checked.
TEST(ConnectionCloseTest, FirstRecordedCauseWinsAcrossThreads) {
  ConnectionFixture f(EstablishedServer());
  // Joined before the racers exist, so "first" is recorded beyond doubt and the race is among the
  // later causes.
  std::thread([&] { f.c->closeLocal(base::Error("first")); }).join();
  std::atomic<bool> go{false};
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&, i] {
      // Holds the threads back until all eight exist, so that their calls really overlap.
      while (!go.load()) {
      }
      f.c->closeLocal(base::Error(fmt::format("later {}", i)));
      f.c->destroyImpl(base::Error(fmt::format("later destroy {}", i)));
    });
  }
  go.store(true);
  for (auto& t : racers) t.join();

  // Started after the joins: closeLocal and destroyImpl must return without waiting for the loop,
  // and the loop must notice a close recorded before it began.
  f.Start();
  ASSERT_TRUE(f.WaitEnded());
  const auto* transport = f.RunResult().As<qerr::TransportError>();
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->ErrorMessage, "first");
  EXPECT_EQ(f.conn->Writes().size(), 1u) << "not immediate: one CONNECTION_CLOSE";
}

// Places the close between two steps of one pass, after the loss alarm is handled and before
// sending, and uses the count of send mode queries to see whether the pass went on.
TEST(ConnectionCloseTest, CloseFromAnotherThreadDuringAPassStopsBeforeSending) {
  ConnectionFixture::Options o = ClientWithInitialKeysOnly();
  o.scripted_loss_recovery = true;
  ConnectionFixture f(std::move(o));
  // Stays -1 if the callback does not run, which would otherwise make the test pass without
  // checking anything.
  int send_mode_calls_at_close = -1;
  // Already in the past, so the alarm is due on the first pass.
  f.loss->loss_timeout = f.clock.Now() - 1ms;
  f.loss->on_loss_timeout = [&] {
    // The join inside the callback holds the loop until the close is recorded, so the order is
    // fixed and not left to scheduling.
    std::thread([&] { f.c->closeLocal(base::Error("closed elsewhere")); }).join();
    send_mode_calls_at_close = f.loss->send_mode_calls.Load();
  };
  f.Start();
  ASSERT_TRUE(f.WaitEnded());
  ASSERT_GE(send_mode_calls_at_close, 0) << "the loss alarm never ran";
  EXPECT_EQ(f.loss->send_mode_calls.Load(), send_mode_calls_at_close)
      << "the pass went on to send after the close was recorded";
  EXPECT_THAT(f.RunResult().Message(), HasSubstr("closed elsewhere"));
}

// A recreation replaces the connection with one that goes on under another version, so to the
// tracer it is not an end: neither ClosedConnection nor Close may be called. The other ends call
// both once.
TEST(ConnectionCloseTest, TracerSeesEveryCloseButARecreation) {
  struct Case {
    const char* name;
    std::function<void(connection&)> close;
    int closed_connection;
  };
  const Case cases[] = {
      {"application close", [](connection& c) { (void)c.CloseWithError(0, ""); }, 1},
      {"destroy", [](connection& c) { c.destroy(base::Error("reset")); }, 1},
      {"recreation",
       [](connection& c) {
         c.destroy(ToError(
             errCloseForRecreating{.nextPacketNumber = 3, .nextVersion = protocol::kVersion1}));
       },
       0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnectionFixture::Options o = EstablishedServer();
    o.tracer = std::make_shared<logging::ConnectionTracer>();
    // The callbacks hold references to both counters, so these come before the fixture and outlive
    // it.
    int closed_connection = 0;
    int closed = 0;
    o.tracer->ClosedConnection = [&](const base::Error&) { ++closed_connection; };
    o.tracer->Close = [&] { ++closed; };
    ConnectionFixture f(std::move(o));
    f.Start();
    tc.close(*f.c);
    ASSERT_TRUE(f.WaitEnded());
    EXPECT_EQ(closed_connection, tc.closed_connection);
    EXPECT_EQ(closed, tc.closed_connection);
  }
}

// NextConnection has two ways to return: the connection ended, which yields the connection itself,
// or the caller's context was cancelled, which yields the cause given to cancel.
TEST(ConnectionStateTest, NextConnectionReturnsTheConnectionOnceItEnded) {
  ConnectionFixture f(EstablishedServer());
  f.Start();
  f.c->destroy(base::Error("gone"));
  auto next = f.c->NextConnection(base::Background());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->get(), static_cast<Connection*>(f.c.get()));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // This connection keeps running, so the cancelled context is what lets the call return.
  ConnectionFixture waiting(EstablishedServer());
  waiting.Start();
  cancel(base::Error("gave up"));
  auto none = waiting.c->NextConnection(ctx);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "gave up");
}

// A change queued from another task lands in the connection's Config, and in the time-outs taken
// from it, only when the run loop applies it.
TEST(ConnectionConfigTest, QueuedUpdateAppliesOnTheRunLoop) {
  ConnectionFixture f({});
  std::thread dialler([&] {
    EXPECT_TRUE(f.c->updateConfig([](Config& c) {
      c.InitialStreamReceiveWindow = 8 << 20;
      c.HandshakeIdleTimeout = base::seconds(5);
      c.KeepAlivePeriod = base::seconds(15);
    }));
  });
  dialler.join();
  // Reading here is sound because the dialler has been joined and no loop is running. The update
  // is queued but must not show yet.
  EXPECT_NE(connectionPeer::Config(*f.c).InitialStreamReceiveWindow, 8u << 20);

  // The test thread stands in for the loop, which was not started.
  f.c->applyConfigUpdates();
  EXPECT_EQ(connectionPeer::Config(*f.c).InitialStreamReceiveWindow, 8u << 20);
  // The time-outs are held apart from the Config, so applying an update has to refresh them as
  // well.
  EXPECT_EQ(connectionPeer::Timing(*f.c).handshakeIdleTimeout, base::seconds(5));
  EXPECT_EQ(connectionPeer::Timing(*f.c).keepAlivePeriod, base::seconds(15));
}

// The test thread plays the run loop: the connection is not started.
TEST(ConnectionHandshakeTest, ServerCompletionConfirmsAndQueuesTicketTokenAndDone) {
  ConnectionFixture::Options o;
  o.scripted_loss_recovery = true;
  ConnectionFixture f(std::move(o));
  // Larger than one CRYPTO frame may be here: at up to 1000 bytes a frame, 2500 bytes need three,
  // for example 1000, 1000 and 500.
  f.driver->session_ticket = base::Bytes(2500, 0x04);
  ASSERT_TRUE(f.c->handleHandshakeComplete(f.clock.Now()).has_value());

  EXPECT_TRUE(f.c->HandshakeComplete().IsFired());
  EXPECT_TRUE(connectionPeer::HandshakeConfirmed(*f.c));
  EXPECT_TRUE(f.driver->confirmed.load());
  // For a server, completion is also confirmation, so the Handshake keys go at once and loss
  // recovery is told to forget that level.
  EXPECT_EQ(f.loss->dropped, std::vector<EncryptionLevel>{EncryptionLevel::kHandshake});

  int crypto = 0;
  protocol::ByteCount crypto_bytes = 0;
  std::vector<std::string> others;
  std::vector<ackhandler::Frame> frames;
  std::vector<ackhandler::StreamFrame> streams;
  // One call fills at most 1200 bytes, so the ticket takes several rounds. Stopping when nothing
  // was appended prevents an endless loop over a frame that does not fit.
  while (connectionPeer::Framer(*f.c)->HasData()) {
    if (connectionPeer::Framer(*f.c)->Append(frames, streams, 1200, base::Time(),
                                             protocol::kVersion1) == 0)
      break;
  }
  for (const auto& fr : frames) {
    if (const auto* c = dynamic_cast<const wire::CryptoFrame*>(fr.frame.get())) {
      ++crypto;
      EXPECT_LE(c->Data.size(), 1000u);
      crypto_bytes += c->Data.size();
    } else {
      others.push_back(fr.frame->String());
    }
  }
  EXPECT_EQ(crypto, 3);
  EXPECT_EQ(crypto_bytes, 2500u);
  // The order among these control frames does not matter, but there must be exactly one of each
  // and no other frame.
  EXPECT_THAT(others, ::testing::UnorderedElementsAre(::testing::HasSubstr("NewToken"),
                                                      ::testing::HasSubstr("HandshakeDone")));
}

TEST(ConnectionHandshakeTest, PathMTUDiscoveryStartsOnlyWithDontFragmentAndNotDisabled) {
  struct Case {
    const char* name;
    bool df;
    bool disabled;
    bool started;
  };
  const Case cases[] = {
      {"DF and enabled", true, false, true},
      {"no DF", false, false, false},
      {"disabled", true, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnectionFixture::Options o;
    o.capabilities.DF = tc.df;
    o.config.DisablePathMTUDiscovery = tc.disabled;
    ConnectionFixture f(std::move(o));
    // Put in place before confirmation, since handleHandshakeConfirmed is what starts the
    // discoverer.
    connectionPeer::MtuDiscoverer(*f.c) =
        std::make_unique<mtuFinder>(connectionPeer::RttStats(*f.c), 1200, 1452, nullptr);
    ASSERT_TRUE(f.c->handleHandshakeConfirmed(f.clock.Now()).has_value());
    // Asked one second later, when a started discoverer wants to probe; one that was not started
    // must still say no.
    EXPECT_EQ(connectionPeer::MtuDiscoverer(*f.c)->ShouldSendProbe(f.clock.Now() + 1s), tc.started);
  }
}

// Sending a Handshake packet ends the use of Initial keys on the client. A server has to keep them
// at this point, because the client may still need its Initial packets.
TEST(ConnectionHandshakeTest, ClientDropsInitialKeysAfterItsFirstHandshakePacket) {
  for (Perspective perspective : {Perspective::kClient, Perspective::kServer}) {
    SCOPED_TRACE(perspective == Perspective::kClient ? "client" : "server");
    ConnectionFixture::Options o;
    o.perspective = perspective;
    o.levels = {EncryptionLevel::kInitial, EncryptionLevel::kHandshake};
    o.scripted_loss_recovery = true;
    ConnectionFixture f(std::move(o));
    (void)connectionPeer::InitialStream(*f.c).Write(base::Bytes(200, 0x01));
    (void)connectionPeer::HandshakeStream(*f.c).Write(base::Bytes(200, 0x02));
    // Both crypto streams hold 200 bytes, so one call sends an Initial and a Handshake packet, in
    // that order.
    ASSERT_TRUE(f.c->triggerSending(f.clock.Now()).has_value());

    ASSERT_GE(f.loss->sent.size(), 2u);
    EXPECT_EQ(f.loss->sent[0].level, EncryptionLevel::kInitial);
    EXPECT_EQ(f.loss->sent[1].level, EncryptionLevel::kHandshake);
    const bool client = perspective == Perspective::kClient;
    // The drop has to reach three places together: the handshake's keys, the connection's own flag
    // and loss recovery.
    EXPECT_EQ(f.driver->discarded_initial_keys.load(), client);
    EXPECT_EQ(connectionPeer::DroppedInitialKeys(*f.c), client);
    EXPECT_EQ(f.loss->dropped.size(), client ? 1u : 0u);
  }
}

TEST(ConnectionHandshakeTest, RejectedZeroRTTResetsStreamsAndFlowControl) {
  ConnectionFixture::Options o;
  o.perspective = Perspective::kClient;
  ConnectionFixture f(std::move(o));
  // Dropping the 0-RTT level is how the client learns of the rejection. Opening a stream
  // afterwards fails with that reason, so the application cannot carry on as if its early data had
  // arrived.
  ASSERT_TRUE(f.c->dropEncryptionLevel(EncryptionLevel::k0RTT, f.clock.Now()).has_value());
  auto stream = connectionPeer::StreamsMap(*f.c)->OpenStream();
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().Message(), "0-RTT rejected");
}

TEST(ConnectionSendProbeTest, ApplicationDataProbeWithNothingOutstandingSendsAPing) {
  ConnectionFixture::Options o;
  o.levels = {EncryptionLevel::k1RTT};
  o.scripted_loss_recovery = true;
  ConnectionFixture f(std::move(o));
  connectionPeer::HandshakeComplete(*f.c) = true;
  connectionPeer::HandshakeConfirmed(*f.c) = true;
  bool probed = false;
  // Asks for one application data probe and then forbids sending, so exactly one packet can
  // result.
  f.loss->send_mode = [&](base::Time) {
    if (probed) return ackhandler::SendMode::kSendNone;
    probed = true;
    return ackhandler::SendMode::kSendPTOAppData;
  };
  f.Start();
  // Nothing is queued, so the loop needs this nudge to ask for the send mode.
  f.c->scheduleSending();
  ASSERT_TRUE(f.conn->WaitForWrites(1, 10s));
  f.c->destroy(base::Error("done"));
  const auto packets = f.WrittenPackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].level, EncryptionLevel::k1RTT);
  // A probe has to draw an acknowledgement; with no data to repeat, a PING does that.
  EXPECT_THAT(packets[0].frames, ::testing::Contains(::testing::HasSubstr("Ping")));
}

// Ends that write nothing. After a close by the peer a closedRemoteConn stub keeps the ID, whereas
// a stateless reset or destroy frees it at once.
TEST(ConnectionCloseTest, EndsWithoutACloseOfOurOwn) {
  struct Case {
    const char* name;
    std::function<void(connection&)> end;
    bool remote_stub;  // else the IDs are gone at once
  };
  const Case cases[] = {
      {"peer's application close",
       [](connection& c) {
         // The Remote flag makes the difference: the same call without it would send a
         // CONNECTION_CLOSE and leave a closedLocalConn.
         c.closeLocal(qerr::ToError(qerr::ApplicationError{.Remote = true, .ErrorCode = 0x9}));
       },
       true},
      {"peer's transport close",
       [](connection& c) {
         c.closeLocal(qerr::ToError(qerr::TransportError{
             .Remote = true, .ErrorCode = qerr::TransportErrorCode::kProtocolViolation}));
       },
       true},
      {"stateless reset",
       [](connection& c) { c.destroy(qerr::ToError(qerr::StatelessResetError{})); }, false},
      {"destroyed", [](connection& c) { c.destroy(base::Error("transport closing")); }, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnectionFixture::Options o;
    o.levels = {EncryptionLevel::k1RTT};
    ConnectionFixture f(std::move(o));
    f.Start();
    tc.end(*f.c);
    ASSERT_TRUE(f.WaitEnded());
    EXPECT_TRUE(f.conn->Writes().empty());
    auto handler = f.routing->Get(ConnectionFixture::kOwnConnID);
    if (tc.remote_stub) {
      EXPECT_NE(dynamic_cast<closedRemoteConn*>(handler.get()), nullptr);
    } else {
      EXPECT_EQ(handler, nullptr);
    }
  }
}

}  // namespace
}  // namespace quic
