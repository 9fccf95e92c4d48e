// The cost of one packet report to the metrics tracer: the long-header callbacks classify the
// header, the short-header ones count straight away.
#include <benchmark/benchmark.h>

#include "quic/metrics/connection_tracer.h"

namespace {

struct Fixture {
  Fixture() {
    hdr.Type = quic::protocol::PacketType::kHandshake;
    hdr.Version = quic::protocol::kVersion1;
  }
  base::metrics::Registerer registry;
  std::shared_ptr<quic::logging::ConnectionTracer> tracer =
      quic::metrics::NewClientConnectionTracerWithRegisterer(registry);
  quic::wire::ExtendedHeader hdr;
  quic::logging::ShortHeader short_hdr;
};

void BM_MetricsSentShortHeaderPacket(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    f.tracer->SentShortHeaderPacket(f.short_hdr, 1200, quic::protocol::ECN::kNon, nullptr, {});
  }
}
BENCHMARK(BM_MetricsSentShortHeaderPacket)->ThreadRange(1, 4);

void BM_MetricsReceivedLongHeaderPacket(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    f.tracer->ReceivedLongHeaderPacket(f.hdr, 1200, quic::protocol::ECN::kNon, {});
  }
}
BENCHMARK(BM_MetricsReceivedLongHeaderPacket);

}  // namespace
