/*
 * Exercises the metrics tracers through the collectors they register. The fixture's tests build a
 * client or server tracer on a registry with a hand-driven clock, invoke its callbacks directly
 * and, where they measure, compare readings taken before and after. The lookup helpers need a
 * tracer to have been made on that registry first, because making it is what registers the
 * collectors. Two smaller suites call CloseReason and the label list pool without a tracer.
 */
#include "quic/metrics/connection_tracer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/testing/allocation_count.h"
#include "quic/internal/qerr/errors.h"
#include "quic/metrics/close_reason.h"
#include "quic/metrics/label_pool.h"

namespace quic::metrics {
namespace {

using namespace std::chrono_literals;
using base::metrics::CounterVec;
using base::metrics::HistogramVec;
using protocol::EncryptionLevel;
using protocol::Perspective;

// The collectors are the process's own, so every test reads what changed while it ran.
class MetricsTracerTest : public ::testing::Test {
 protected:
  // Takes the name without its `velmor_` prefix. The cast also checks the kind, since a
  // histogram's name gives null here. The reference outlives `found`, so it relies on the
  // collector being owned elsewhere for the rest of the test.
  CounterVec& counter(const std::string& name) {
    auto found = std::dynamic_pointer_cast<CounterVec>(registry_.Find("velmor_" + name));
    EXPECT_NE(found, nullptr) << name;
    return *found;
  }
  HistogramVec& histogram(const std::string& name) {
    auto found = std::dynamic_pointer_cast<HistogramVec>(registry_.Find("velmor_" + name));
    EXPECT_NE(found, nullptr) << name;
    return *found;
  }
  // The same endpoint on both sides and empty connection IDs are enough, as the tests that call
  // this look only at counts and elapsed time.
  void start(logging::ConnectionTracer& t) {
    const base::Endpoint any = *base::Endpoint::FromIP("127.0.0.1", 4433);
    t.StartedConnection(any, any, protocol::ConnectionID{}, protocol::ConnectionID{});
  }

  base::metrics::Registerer registry_;
  // Moves only through Advance, so recorded durations are exact however slowly a test runs. As a
  // fixture member it also outlives the tracers, which are locals of the test bodies.
  base::ManualClock clock_;
};

TEST_F(MetricsTracerTest, RegistersSixCollectorsOnceAndSetsSevenCallbacks) {
  auto client = NewClientConnectionTracerWithRegisterer(registry_, clock_);
  const size_t registered = registry_.Gather().size();
  EXPECT_EQ(registered, 6u);
  // A second tracer on the same registry takes up the same collectors.
  auto server = NewServerConnectionTracerWithRegisterer(registry_, clock_);
  EXPECT_EQ(registry_.Gather().size(), registered);

  struct Want {
    const char* name;
    const char* help;
    std::vector<std::string> labels;
  };
  const Want wants[] = {
      {"velmor_connections_started_total", "Connections Started", {"dir"}},
      {"velmor_connections_closed_total", "Connections Closed", {"dir", "reason"}},
      {"velmor_connection_duration_seconds", "Duration of a Connection", {"dir"}},
      {"velmor_handshake_duration_seconds", "Duration of the QUIC Handshake", {"dir"}},
      {"velmor_packets_sent_total", "Packets Sent", {"type"}},
      {"velmor_packets_received_total", "Packets Received", {"type"}},
  };
  for (const Want& w : wants) {
    auto c = registry_.Find(w.name);
    // Stops the test here on a missing collector, because the next checks dereference the pointer.
    ASSERT_NE(c, nullptr) << w.name;
    EXPECT_EQ(c->Help(), w.help);
    // Order counts as well as content: the other tests pass label values by position,
    // `{"incoming", "idle_timeout"}` being dir and then reason.
    EXPECT_EQ(c->LabelNames(), w.labels) << w.name;
  }
  // Size and ends fit a doubling series: 2^-4 is 0.0625, 2^20 is 1048576, and the exponents from
  // -4 to 20 make 25 bounds. The bounds in between are not compared.
  const std::vector<double>& duration = histogram("connection_duration_seconds").Bounds();
  ASSERT_EQ(duration.size(), 25u);
  EXPECT_EQ(duration.front(), 0.0625);
  EXPECT_EQ(duration.back(), 1048576);
  const std::vector<double>& handshake = histogram("handshake_duration_seconds").Bounds();
  ASSERT_EQ(handshake.size(), 35u);
  EXPECT_EQ(handshake.front(), 0.001);
  // A growth factor of 1.3 fits these figures: 34 steps up from 0.001 give 0.001 * 1.3^34, about
  // 7.483. The last bound is not a round number, hence the tolerance.
  EXPECT_NEAR(handshake.back(), 7.483, 0.001);

  for (const auto& t : {client, server}) {
    EXPECT_TRUE(t->StartedConnection && t->ClosedConnection && t->UpdatedKeyFromTLS &&
                t->SentLongHeaderPacket && t->SentShortHeaderPacket &&
                t->ReceivedLongHeaderPacket && t->ReceivedShortHeaderPacket);
    // One callback set among these fails the check. Unset ones matter to callers such as
    // mtuFinder, which tests UpdatedMTU before calling it. A callback newly added to the tracer
    // type is covered only once it is listed here or above.
    EXPECT_FALSE(t->NegotiatedVersion || t->SentTransportParameters ||
                 t->ReceivedTransportParameters || t->RestoredTransportParameters || t->ChoseALPN ||
                 t->ReceivedRetry || t->ReceivedVersionNegotiationPacket || t->BufferedPacket ||
                 t->DroppedPacket || t->UpdatedMTU || t->Close || t->UpdatedMetrics ||
                 t->AcknowledgedPacket || t->LostPacket || t->UpdatedPTOCount || t->SetLossTimer ||
                 t->LossTimerExpired || t->LossTimerCanceled || t->UpdatedCongestionState ||
                 t->ECNStateUpdated || t->UpdatedKey || t->DroppedEncryptionLevel ||
                 t->DroppedKey || t->Debug);
  }
}

TEST_F(MetricsTracerTest, ANameTakenByAnotherCollectorStopsTheProcess) {
  // A counter without labels under the name the tracer wants for a histogram, so it cannot be
  // taken up as the tracer's own. It has to be registered before any tracer is made on this
  // registry.
  auto other = std::make_shared<CounterVec>(
      base::metrics::Opts{"velmor", "handshake_duration_seconds", "not ours"},
      std::vector<std::string>{});
  ASSERT_TRUE(registry_.Register(other));
  // The statement runs in a child process, so the abort leaves this one running; the text is
  // matched against the child's stderr.
  EXPECT_DEATH((void)NewServerConnectionTracerWithRegisterer(registry_, clock_),
               "a different collector is registered as velmor_handshake_duration_seconds");
}

TEST_F(MetricsTracerTest, PacketsCountByTypeTakenFromTheHeader) {
  auto t = NewClientConnectionTracerWithRegisterer(registry_, clock_);
  struct Case {
    protocol::PacketType type;
    protocol::Version version;
    const char* label;
  };
  // The row with version 0 keeps the type kInitial, which shows that the version decides before
  // the type does. The last row casts a number to a type that has no label of its own and expects
  // the fallback.
  const Case cases[] = {
      {protocol::PacketType::kInitial, protocol::kVersion1, "initial"},
      {protocol::PacketType::kHandshake, protocol::kVersion1, "handshake"},
      {protocol::PacketType::kRetry, protocol::kVersion1, "retry"},
      {protocol::PacketType::k0RTT, protocol::kVersion1, "0rtt"},
      {protocol::PacketType::kInitial, protocol::Version{0}, "version_negotiation"},
      {static_cast<protocol::PacketType>(9), protocol::kVersion1, "unknown"},
  };
  CounterVec& sent = counter("packets_sent_total");
  CounterVec& received = counter("packets_received_total");
  for (const Case& c : cases) {
    const double sent_before = sent.Value({c.label});
    const double received_before = received.Value({c.label});
    wire::ExtendedHeader hdr;
    hdr.Type = c.type;
    hdr.Version = c.version;
    // Two sends against one receive: if the two directions were swapped or shared a counter, the
    // differences of 2 and 1 below would not come out.
    t->SentLongHeaderPacket(hdr, 1200, protocol::ECN::kNon, nullptr, {});
    t->SentLongHeaderPacket(hdr, 1200, protocol::ECN::kNon, nullptr, {});
    t->ReceivedLongHeaderPacket(hdr, 1200, protocol::ECN::kNon, {});
    EXPECT_EQ(sent.Value({c.label}) - sent_before, 2) << c.label;
    EXPECT_EQ(received.Value({c.label}) - received_before, 1) << c.label;
  }
  const double sent_1rtt = sent.Value({"1rtt"});
  const double received_1rtt = received.Value({"1rtt"});
  // Short headers carry no packet type to choose from, so the label is fixed. The uneven counts
  // are reversed here, one sent and two received.
  t->SentShortHeaderPacket(logging::ShortHeader{}, 1200, protocol::ECN::kNon, nullptr, {});
  t->ReceivedShortHeaderPacket(logging::ShortHeader{}, 1200, protocol::ECN::kNon, {});
  t->ReceivedShortHeaderPacket(logging::ShortHeader{}, 1200, protocol::ECN::kNon, {});
  EXPECT_EQ(sent.Value({"1rtt"}) - sent_1rtt, 1);
  EXPECT_EQ(received.Value({"1rtt"}) - received_1rtt, 2);
}

TEST_F(MetricsTracerTest, PacketCallbacksAllocateNothing) {
  auto t = NewServerConnectionTracerWithRegisterer(registry_, clock_);
  wire::ExtendedHeader hdr;
  hdr.Type = protocol::PacketType::kHandshake;
  hdr.Version = protocol::kVersion1;
  const logging::ShortHeader short_hdr;
  // The tracer and both headers are built before the measured block, so only what the four
  // callbacks allocate is counted.
  const std::optional<int64_t> used = base::testing::AllocationsDuring([&] {
    t->SentLongHeaderPacket(hdr, 1200, protocol::ECN::kNon, nullptr, {});
    t->SentShortHeaderPacket(short_hdr, 1200, protocol::ECN::kNon, nullptr, {});
    t->ReceivedLongHeaderPacket(hdr, 1200, protocol::ECN::kNon, {});
    t->ReceivedShortHeaderPacket(short_hdr, 1200, protocol::ECN::kNon, {});
  });
  if (!used) GTEST_SKIP() << "allocations are not counted in sanitizer builds";
  EXPECT_EQ(*used, 0);
}

// Only the client's 1-RTT key completes the handshake: on a server that is its receiving key.
TEST_F(MetricsTracerTest, HandshakeCompletesAtTheClients1RTTKeyAndTimesTheConnection) {
  auto t = NewServerConnectionTracerWithRegisterer(registry_, clock_);
  HistogramVec& handshake = histogram("handshake_duration_seconds");
  HistogramVec& duration = histogram("connection_duration_seconds");
  CounterVec& closed = counter("connections_closed_total");
  // Snapshots from before the connection starts; earlier tests in the same process may already
  // have added samples under this label.
  const auto handshakes = handshake.Get({"incoming"});
  const auto durations = duration.Get({"incoming"});
  const double idle = closed.Value({"incoming", "idle_timeout"});

  start(*t);
  clock_.Advance(250ms);
  // Neither call may complete the handshake: the first has the right side but the wrong level, the
  // second the right level but the wrong side.
  t->UpdatedKeyFromTLS(EncryptionLevel::kHandshake, Perspective::kClient);
  t->UpdatedKeyFromTLS(EncryptionLevel::k1RTT, Perspective::kServer);
  EXPECT_EQ(handshake.Get({"incoming"}).Count, handshakes.Count);
  clock_.Advance(1s + 500ms);
  t->UpdatedKeyFromTLS(EncryptionLevel::k1RTT, Perspective::kClient);
  EXPECT_EQ(handshake.Get({"incoming"}).Count, handshakes.Count + 1);
  // 250 ms before the two ignored keys plus 1.5 s after them makes 1.75 s since the start.
  EXPECT_DOUBLE_EQ(handshake.Get({"incoming"}).Sum - handshakes.Sum, 1.75);

  clock_.Advance(2s + 3ns);
  t->ClosedConnection(qerr::ToError(qerr::IdleTimeoutError{}));
  EXPECT_EQ(duration.Get({"incoming"}).Count, durations.Count + 1);
  // Runs from the start of the connection, not from the handshake: 1.75 s + 2 s + 3 ns. The odd 3
  // ns would vanish if the duration were cut to micro- or milliseconds.
  EXPECT_DOUBLE_EQ(duration.Get({"incoming"}).Sum - durations.Sum, 3.750000003);
  EXPECT_EQ(closed.Value({"incoming", "idle_timeout"}) - idle, 1);
}

TEST_F(MetricsTracerTest, IdleTimeoutBeforeTheHandshakeIsAHandshakeTimeoutWithoutDuration) {
  auto t = NewClientConnectionTracerWithRegisterer(registry_, clock_);
  CounterVec& started = counter("connections_started_total");
  CounterVec& closed = counter("connections_closed_total");
  HistogramVec& duration = histogram("connection_duration_seconds");
  const double started_before = started.Value({"outgoing"});
  const double timeouts = closed.Value({"outgoing", "handshake_timeout"});
  const uint64_t durations = duration.Get({"outgoing"}).Count;
  start(*t);
  clock_.Advance(5s);
  // No 1-RTT key was reported, so the same error that counts as idle_timeout after a handshake
  // gets the other label here, and no duration sample is added.
  t->ClosedConnection(qerr::ToError(qerr::IdleTimeoutError{}));
  EXPECT_EQ(started.Value({"outgoing"}) - started_before, 1);
  EXPECT_EQ(closed.Value({"outgoing", "handshake_timeout"}) - timeouts, 1);
  EXPECT_EQ(duration.Get({"outgoing"}).Count, durations);
}

TEST(CloseReasonTest, FirstMatchingKindDecides) {
  using qerr::TransportErrorCode;
  // Takes a plain number so that codes without a named enumerator, such as 0x1ff, can be tried as
  // well.
  auto transport = [](uint64_t code, bool remote) {
    return qerr::ToError(
        qerr::TransportError{.Remote = remote, .ErrorCode = static_cast<TransportErrorCode>(code)});
  };
  struct Case {
    base::Error err;
    bool handshake_complete;
    const char* want;
  };
  // The idle timeout rows differ only in the handshake flag. Transport code 0x0c counts as an
  // application error from either side. 0x100 and 0x1ff are the ends of the crypto range, and
  // 0x200 falls just past it. A local transport error adds the code's name, a remote one does not,
  // which keeps numbers chosen by the peer out of the label.
  const Case cases[] = {
      {qerr::ToError(qerr::StatelessResetError{}), true, "stateless_reset"},
      {qerr::ToError(qerr::HandshakeTimeoutError{}), false, "handshake_timeout"},
      {qerr::ToError(qerr::IdleTimeoutError{}), true, "idle_timeout"},
      {qerr::ToError(qerr::IdleTimeoutError{}), false, "handshake_timeout"},
      {qerr::ToError(qerr::ApplicationError{.Remote = true, .ErrorCode = 7}), true,
       "application_error (remote)"},
      {qerr::ToError(qerr::ApplicationError{.Remote = false}), true, "application_error (local)"},
      {transport(0x0c, false), true, "application_error (local)"},
      {transport(0x0c, true), true, "application_error (remote)"},
      {transport(0x128, true), false, "crypto_error (remote)"},
      {transport(0x100, false), false, "crypto_error (local)"},
      {transport(0x1ff, true), false, "crypto_error (remote)"},
      {transport(0x200, true), false, "transport_error (remote)"},
      {transport(0x0a, false), true, "transport_error (local): PROTOCOL_VIOLATION"},
      {transport(0x0a, true), true, "transport_error (remote)"},
      {qerr::ToError(qerr::VersionNegotiationError{}), false, "version_mismatch"},
      // Found inside a wrapping error too.
      {base::Wrap(qerr::ToError(qerr::StatelessResetError{}), "dial failed"), true,
       "stateless_reset"},
      {base::Error("socket gone"), true, "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CloseReason(c.err, c.handshake_complete), c.want) << c.err.Message();
  }
}

TEST(LabelPoolTest, ListsComeBackEmptyAndATooSmallOneStopsTheProcess) {
  {
    ScopedLabels labels;
    EXPECT_EQ(labels.Set({"incoming", "idle_timeout"}),
              (base::metrics::LabelValues{"incoming", "idle_timeout"}));
    // The second Set must leave nothing of the longer first list behind.
    EXPECT_EQ(labels.Set({"outgoing"}), base::metrics::LabelValues{"outgoing"});
  }
  // The scope above has just given its list back and the pool hands out the latest one first, so
  // this is a used list: it must come back emptied but with its room intact.
  auto taken = TakeLabels();
  EXPECT_TRUE(taken->empty());
  EXPECT_GE(taken->capacity(), 4u);
  GiveLabels(std::move(taken));
  // The expected 2 relies on reserve allocating exactly what was asked; the standard only promises
  // at least that much.
  EXPECT_DEATH(
      {
        auto small = std::make_unique<base::metrics::LabelValues>();
        small->reserve(2);
        GiveLabels(std::move(small));
      },
      "unexpected slice cap: 2");
}

}  // namespace
}  // namespace quic::metrics
