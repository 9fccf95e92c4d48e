// Feeds arbitrary datagrams to every header parser. Besides not crashing, whatever parses must
// survive writing it again: a parsed long header re-encodes to one that parses to the same fields.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quic/internal/wire/extended_header.h"
#include "quic/internal/wire/header.h"
#include "quic/internal/wire/short_header.h"
#include "quic/internal/wire/testing/fuzz_seed.h"
#include "quic/internal/wire/version_negotiation.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {
namespace {

// An abort works in builds with NDEBUG as well, where assert would vanish, and the fuzzer records
// it as a crash together with the input.
void Require(bool ok) {
  if (!ok) std::abort();
}

void CheckReencodes(const ExtendedHeader& h, base::ByteSpan payload) {
  // Append writes Length in two bytes, which hold at most 16383. A received header may carry a
  // larger value in a longer encoding, and that one cannot be written back.
  if (h.Length > static_cast<protocol::ByteCount>(quicvarint::kMax2)) return;  // beyond 2 bytes
  base::Bytes b;
  Require(h.Append(b, h.Version).has_value());
  Require(static_cast<protocol::ByteCount>(b.size()) == h.GetLength(h.Version));
  // ParsePacket refuses a packet with fewer bytes than Length announces, so the original payload
  // has to follow the rewritten header.
  base::AppendBytes(b, payload);
  auto again = ParsePacket(b);
  Require(again.has_value());
  auto ext = again->Hdr.ParseExtended(b);
  Require(ext.has_value());
  // Fields are compared rather than bytes, because the input may have used a longer integer
  // encoding than Append chooses.
  Require(ext->Type == h.Type && ext->Version == h.Version &&
          ext->DestConnectionID == h.DestConnectionID &&
          ext->SrcConnectionID == h.SrcConnectionID && ext->Token == h.Token &&
          ext->Length == h.Length && ext->PacketNumber == h.PacketNumber &&
          ext->PacketNumberLen == h.PacketNumberLen);
}

void ParseLongHeaders(base::ByteSpan datagram) {
  base::ByteSpan rest = datagram;
  while (!rest.empty()) {
    auto p = ParsePacket(rest);
    // Without a parsed Length the start of a next packet is unknown, so the walk ends at the first
    // error.
    if (!p) return;
    // Packet and Rest have to split the input without gap or overlap. A parsed packet is never
    // empty, so rest shrinks on each round and the loop ends.
    Require(p->Packet.size() + p->Rest.size() == rest.size());
    Require(static_cast<protocol::ByteCount>(p->Packet.size()) ==
            p->Hdr.ParsedLen() + p->Hdr.Length);
    // Version Negotiation (version 0) and Retry packets have no packet number for ParseExtended to
    // read.
    if (p->Hdr.Version != protocol::Version{0} && p->Hdr.Type != protocol::PacketType::kRetry) {
      if (auto ext = p->Hdr.ParseExtended(p->Packet)) {
        // The extended ParsedLen includes the packet number, so the subspan starts at the first
        // payload byte.
        CheckReencodes(*ext, p->Packet.subspan(static_cast<size_t>(ext->ParsedLen())));
      }
    }
    rest = p->Rest;
  }
}

void Exercise(base::ByteSpan d) {
  (void)ParseVersion(d);
  (void)IsVersionNegotiationPacket(d);
  (void)Is0RTTPacket(d);
  (void)ParseArbitraryLenConnectionIDs(d);
  (void)ParseVersionNegotiationPacket(d);
  // 0 and 20 are the ends of the permitted range; a larger length would stop the process in
  // ParseConnectionID and look like a finding.
  for (int conn_id_len : {0, 4, 8, 20}) {
    (void)ParseConnectionID(d, conn_id_len);
    (void)ParseShortHeader(d, conn_id_len);
  }
  ParseLongHeaders(d);
}

const std::vector<base::Bytes>& Seeds() {
  // The seeds are built on the first call and reused for later inputs.
  static const std::vector<base::Bytes> seeds = [] {
    ExtendedHeader h;
    h.Version = protocol::kVersion1;
    h.DestConnectionID = protocol::ParseConnectionID(base::Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    h.SrcConnectionID = protocol::ParseConnectionID(base::Bytes{9, 10});
    h.PacketNumberLen = protocol::kPacketNumberLen2;
    // Two packet-number bytes and four payload bytes; both coalesced packets below append exactly
    // four, so Length splits them correctly.
    h.Length = 2 + 4;
    base::Bytes coalesced;
    h.Type = protocol::PacketType::kInitial;
    h.Token = {0xaa, 0xbb};
    (void)h.Append(coalesced, h.Version);
    coalesced.insert(coalesced.end(), 4, 0x11);
    h.Type = protocol::PacketType::kHandshake;
    (void)h.Append(coalesced, h.Version);
    coalesced.insert(coalesced.end(), 4, 0x22);
    base::Bytes retry;
    // h still holds the Initial's two token bytes, which now become the Retry's token.
    h.Type = protocol::PacketType::kRetry;
    (void)h.Append(retry, protocol::kVersion2);
    retry.insert(retry.end(), 16, 0x33);
    base::Bytes short_header;
    (void)AppendShortHeader(short_header, h.DestConnectionID, 7, 2, protocol::KeyPhaseBit::kOne);
    const protocol::Version versions[] = {protocol::kVersion1};
    return std::vector<base::Bytes>{
        coalesced, retry, short_header,
        ComposeVersionNegotiation(protocol::ArbitraryLenConnectionID(base::Bytes{1}),
                                  protocol::ArbitraryLenConnectionID(base::Bytes{2, 3}), versions)};
  }();
  return seeds;
}

}  // namespace
}  // namespace quic::wire

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteSpan input(data, size);
  quic::wire::Exercise(input);
  // Arbitrary bytes seldom form a complete header, so the input is also combined with each
  // well-formed seed to get at tokens, coalesced packets and Retry handling.
  for (const base::Bytes& seed : quic::wire::Seeds()) {
    quic::wire::Exercise(quic::wire::testing::OverlayOnSeed(seed, input));
  }
  return 0;
}
