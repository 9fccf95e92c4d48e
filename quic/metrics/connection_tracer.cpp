/*
 * Counts connections and packets and times handshakes and lifetimes, through the callbacks of a
 * connection tracer. Creating a tracer registers the process-wide collectors, then builds a state
 * object that the callbacks share. The start callback records the time from which both durations
 * are measured, so it has to come before the key and close callbacks. The client's 1-RTT key marks
 * the handshake as complete, and the close callback reads that mark to choose the reason and to
 * decide whether a lifetime is recorded.
 */
#include "quic/metrics/connection_tracer.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "quic/metrics/close_reason.h"
#include "quic/metrics/label_pool.h"

namespace quic::metrics {
namespace {

using base::metrics::CounterVec;
using base::metrics::HistogramVec;
using base::metrics::Opts;

constexpr std::string_view kNamespace = "velmor";

// One set serves the whole process. Label values are given by position, so they must follow the
// order of the names here, such as direction before reason for closed connections.
struct Collectors {
  std::shared_ptr<CounterVec> started = std::make_shared<CounterVec>(
      Opts{std::string(kNamespace), "connections_started_total", "Connections Started"},
      std::vector<std::string>{"dir"});
  std::shared_ptr<CounterVec> closed = std::make_shared<CounterVec>(
      Opts{std::string(kNamespace), "connections_closed_total", "Connections Closed"},
      std::vector<std::string>{"dir", "reason"});
  std::shared_ptr<HistogramVec> duration = std::make_shared<HistogramVec>(
      Opts{std::string(kNamespace), "connection_duration_seconds", "Duration of a Connection"},
      std::vector<std::string>{"dir"}, base::metrics::ExponentialBuckets(1.0 / 16, 2, 25));
  std::shared_ptr<HistogramVec> handshake = std::make_shared<HistogramVec>(
      Opts{std::string(kNamespace), "handshake_duration_seconds", "Duration of the QUIC Handshake"},
      std::vector<std::string>{"dir"}, base::metrics::ExponentialBuckets(0.001, 1.3, 35));
  std::shared_ptr<CounterVec> sent = std::make_shared<CounterVec>(
      Opts{std::string(kNamespace), "packets_sent_total", "Packets Sent"},
      std::vector<std::string>{"type"});
  std::shared_ptr<CounterVec> received = std::make_shared<CounterVec>(
      Opts{std::string(kNamespace), "packets_received_total", "Packets Received"},
      std::vector<std::string>{"type"});
};

const Collectors& collectors() {
  // The set is allocated once, on first use, and not destroyed, so a callback that runs during
  // process exit still finds it.
  static const Collectors& c = *new Collectors();
  return c;
}

// Runs for each new tracer, with the same collector objects every time.
void registerAll(base::metrics::Registerer& registerer) {
  const Collectors& c = collectors();
  for (const std::shared_ptr<base::metrics::Collector>& collector :
       {std::static_pointer_cast<base::metrics::Collector>(c.started),
        std::static_pointer_cast<base::metrics::Collector>(c.handshake),
        std::static_pointer_cast<base::metrics::Collector>(c.closed),
        std::static_pointer_cast<base::metrics::Collector>(c.duration),
        std::static_pointer_cast<base::metrics::Collector>(c.sent),
        std::static_pointer_cast<base::metrics::Collector>(c.received)}) {
    auto registered = registerer.Register(collector);
    // From the second tracer on the same registerer, a refusal as already registered is the
    // expected result.
    if (registered || registered.error().IsA<base::metrics::AlreadyRegisteredError>()) continue;
    std::fprintf(stderr, "%s\n", registered.error().Message().c_str());
    std::abort();
  }
}

// The `type` texts of long-header packets, by logging::PacketType; a type that a long header
// cannot have counts as unknown.
constexpr std::array<std::string_view, 8> kLongTypes = {
    "initial", "handshake",       "retry",   "0rtt", "version_negotiation",
    "unknown", "stateless_reset", "unknown",
};
// Index 7 is also the value of kNotDetermined, so an undetermined type lands on this entry by its
// own value.
constexpr size_t kUnknownType = 7;

double seconds(base::Duration d) {
  // Whole seconds and the nanosecond remainder are converted separately: 1.5 s becomes 1 plus
  // 500000000 / 1e9.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// What the callbacks of one connection share: the series of its direction and of every packet
// type, taken at construction, so that reporting a packet is one atomic add.
struct State {
  // Looks up each series whose labels are known in advance. The closed counter is missing here
  // because its reason is known only at the end.
  State(std::string_view dir_text, base::Clock& c) : dir(dir_text), clock(c) {
    const Collectors& all = collectors();
    ScopedLabels labels;
    started = all.started->With(labels.Set({dir}));
    handshake = all.handshake->With(labels.Set({dir}));
    duration = all.duration->With(labels.Set({dir}));
    for (size_t i = 0; i < kLongTypes.size(); ++i) {
      // Slots 5 and 7 both ask for the label "unknown"; the arrays keep one slot per enum value so
      // that the type can index them directly.
      sentLong[i] = all.sent->With(labels.Set({kLongTypes[i]}));
      receivedLong[i] = all.received->With(labels.Set({kLongTypes[i]}));
    }
    sentShort = all.sent->With(labels.Set({"1rtt"}));
    receivedShort = all.received->With(labels.Set({"1rtt"}));
  }

  // Gives the slot for a long header; a Handshake packet, for example, gives 1. The bound keeps a
  // packet type added later from indexing past the arrays.
  [[nodiscard]] size_t typeIndex(const wire::Header& hdr) const {
    const auto i = static_cast<size_t>(logging::PacketTypeOf(hdr));
    return i < kLongTypes.size() ? i : kUnknownType;
  }

  // A view, not a copy: the text must outlive the state, which the literals passed by the two
  // factories do.
  const std::string_view dir;
  // Held by reference, so the clock must outlive the tracer and any copies of its callbacks.
  base::Clock& clock;
  base::Time start{};
  // Set by the key callback and read on close.
  bool handshakeComplete = false;
  base::metrics::Counter started;
  base::metrics::Histogram handshake;
  base::metrics::Histogram duration;
  std::array<base::metrics::Counter, kLongTypes.size()> sentLong;
  std::array<base::metrics::Counter, kLongTypes.size()> receivedLong;
  base::metrics::Counter sentShort;
  base::metrics::Counter receivedShort;
};

std::shared_ptr<logging::ConnectionTracer> newTracer(base::metrics::Registerer& registerer,
                                                     std::string_view dir, base::Clock& clock) {
  // Registration comes before any series is taken, so a refused collector stops the process before
  // this tracer exists.
  registerAll(registerer);
  // Each callback holds its own reference to the state, which therefore lives until the last of
  // them is gone.
  auto s = std::make_shared<State>(dir, clock);
  return std::make_shared<logging::ConnectionTracer>(logging::ConnectionTracer{
      .StartedConnection =
          [s](const base::Endpoint&, const base::Endpoint&, const protocol::ConnectionID&,
              const protocol::ConnectionID&) {
            s->start = s->clock.Now();
            s->started.Inc();
          },
      .SentLongHeaderPacket =
          [s](const wire::ExtendedHeader& hdr, protocol::ByteCount, protocol::ECN,
              const wire::AckFrame*,
              std::span<const logging::Frame>) { s->sentLong[s->typeIndex(hdr)].Inc(); },
      .SentShortHeaderPacket = [s](const logging::ShortHeader&, protocol::ByteCount, protocol::ECN,
                                   const wire::AckFrame*,
                                   std::span<const logging::Frame>) { s->sentShort.Inc(); },
      .ReceivedLongHeaderPacket =
          [s](const wire::ExtendedHeader& hdr, protocol::ByteCount, protocol::ECN,
              std::span<const logging::Frame>) { s->receivedLong[s->typeIndex(hdr)].Inc(); },
      .ReceivedShortHeaderPacket = [s](const logging::ShortHeader&, protocol::ByteCount,
                                       protocol::ECN,
                                       std::span<const logging::Frame>) { s->receivedShort.Inc(); },
      .ClosedConnection =
          [s](const base::Error& err) {
            // A connection that fails during its handshake is still counted as closed below, but
            // adds no sample to the lifetimes.
            if (s->handshakeComplete) s->duration.Observe(seconds(s->clock.Now() - s->start));
            ScopedLabels labels;
            collectors().closed->Inc(labels.Set({s->dir, CloseReason(err, s->handshakeComplete)}));
          },
      // The client's 1-RTT key: on the client its sending key, on the server its receiving key.
      .UpdatedKeyFromTLS =
          [s](protocol::EncryptionLevel level, protocol::Perspective side) {
            // Both conditions are needed: keys of earlier levels come before the handshake is
            // done, and the server's 1-RTT key would add a second sample.
            if (level != protocol::EncryptionLevel::k1RTT ||
                side != protocol::Perspective::kClient) {
              return;
            }
            s->handshakeComplete = true;
            // Measured from the start callback, like the lifetime.
            s->handshake.Observe(seconds(s->clock.Now() - s->start));
          },
  });
}

}  // namespace

std::shared_ptr<logging::ConnectionTracer> NewClientConnectionTracerWithRegisterer(
    base::metrics::Registerer& registerer, base::Clock& clock) {
  // The two factories differ only in the direction label.
  return newTracer(registerer, "outgoing", clock);
}

std::shared_ptr<logging::ConnectionTracer> NewServerConnectionTracerWithRegisterer(
    base::metrics::Registerer& registerer, base::Clock& clock) {
  return newTracer(registerer, "incoming", clock);
}

}  // namespace quic::metrics
