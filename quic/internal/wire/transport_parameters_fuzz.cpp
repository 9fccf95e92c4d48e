// Feeds arbitrary bytes to the transport-parameter decoders. Whatever decodes must encode again
// to parameters that decode to the same record.
#include <cstdint>
#include <cstdlib>

#include "quic/internal/wire/testing/fuzz_seed.h"
#include "quic/internal/wire/transport_parameters.h"

namespace quic::wire {
namespace {

using protocol::Perspective;

void Require(bool ok) {
  if (!ok) std::abort();
}

// Decodes what `p` encodes as `sent_by`; that must never fail.
TransportParameters Reencoded(const TransportParameters& p, Perspective sent_by) {
  TransportParameters again;
  Require(again.Unmarshal(p.Marshal(sent_by), sent_by).has_value());
  return again;
}

void Exercise(base::ByteSpan d) {
  for (Perspective sent_by : {Perspective::kClient, Perspective::kServer}) {
    TransportParameters p;
    if (!p.Unmarshal(d, sent_by)) continue;
    // One round may still change a value: a received idle time-out of 0 reads as 5 s, and one too
    // long for nanoseconds saturates. From then on the record must stay as it is.
    const TransportParameters once = Reencoded(p, sent_by);
    const TransportParameters twice = Reencoded(once, sent_by);
    Require(twice.String() == once.String());
    Require(twice.PreferredAddress == p.PreferredAddress &&
            twice.DisableActiveMigration == p.DisableActiveMigration &&
            twice.MaxUDPPayloadSize == p.MaxUDPPayloadSize);
  }
  TransportParameters ticket;
  if (ticket.UnmarshalFromSessionTicket(d)) {
    base::Bytes b;
    ticket.MarshalForSessionTicket(b);
    TransportParameters again;
    Require(again.UnmarshalFromSessionTicket(b).has_value());
    Require(again.ValidFor0RTT(ticket) && ticket.ValidFor0RTT(again));
  }
}

const base::Bytes& Seed() {
  static const base::Bytes seed = [] {
    TransportParameters p;
    p.InitialMaxData = 1 << 20;
    p.MaxIdleTimeout = base::seconds(30);
    p.MaxAckDelay = base::milliseconds(10);
    p.AckDelayExponent = 5;
    p.MaxUDPPayloadSize = 1452;
    p.DisableActiveMigration = true;
    p.ActiveConnectionIDLimit = 4;
    p.MaxDatagramFrameSize = 1200;
    p.StatelessResetToken = protocol::StatelessResetToken{1};
    p.PreferredAddress = PreferredAddress{
        .ConnectionID = protocol::ParseConnectionID(base::Bytes{1, 2, 3, 4}),
    };
    p.OriginalDestinationConnectionID = protocol::ParseConnectionID(base::Bytes{5, 6});
    p.RetrySourceConnectionID = protocol::ParseConnectionID(base::Bytes{7});
    return p.Marshal(Perspective::kServer);
  }();
  return seed;
}

}  // namespace
}  // namespace quic::wire

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteSpan input(data, size);
  quic::wire::Exercise(input);
  quic::wire::Exercise(quic::wire::testing::OverlayOnSeed(quic::wire::Seed(), input));
  return 0;
}
