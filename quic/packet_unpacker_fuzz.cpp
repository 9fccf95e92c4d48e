// Feeds arbitrary bytes to both unpack operations with real keys. Besides not crashing: a
// payload protected here with the peer's keys must come back unchanged, whatever its bytes.
#include <cstdint>
#include <cstdlib>

#include "quic/internal/wire/short_header.h"
#include "quic/packet_unpacker.h"
#include "quic/testing/fake_crypto_setup.h"
#include "quic/testing/protect.h"

namespace quic {
namespace {

// Aborts rather than using assert, so the check also holds in a build with NDEBUG and the fuzzer
// sees a crash.
void Require(bool ok) {
  if (!ok) std::abort();
}

const protocol::ConnectionID kConnID =
    protocol::ParseConnectionID(base::ByteSpan(std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));

struct Keys {
  testing::CryptoPair pair = testing::MakeCryptoPair(kConnID);
};

void UnpackRaw(packetUnpacker& unpacker, base::Bytes& data) {
  std::span<uint8_t> rest(data);
  // A long-header packet carries its own length, so another may follow it in the same datagram. A
  // short-header packet has none and takes all that is left, which ends the walk.
  while (!rest.empty()) {
    if (!wire::IsLongHeaderPacket(rest[0])) {
      (void)unpacker.UnpackShortHeader(base::Time(), rest);
      return;
    }
    auto parsed = wire::ParsePacket(rest);
    if (!parsed) return;
    const size_t len = parsed->Packet.size();
    (void)unpacker.UnpackLongHeader(parsed->Hdr, rest.first(len));
    rest = rest.subspan(len);
  }
}

void RoundTrip(Keys& keys, packetUnpacker& unpacker, base::ByteSpan payload, uint8_t pn_len) {
  // An empty payload is rejected as a protocol violation even when authentic, so it cannot
  // round-trip.
  if (payload.empty()) return;
  base::Bytes b;
  const auto len = static_cast<protocol::PacketNumberLen>(pn_len % 4 + 1);
  Require(wire::AppendShortHeader(b, kConnID, 5, len, protocol::KeyPhaseBit::kZero).has_value());
  const size_t hdr_len = b.size();
  base::AppendBytes(b, payload);
  // The header protection sample starts 4 bytes after the packet number's offset and is 16 long.
  // With the 16-byte tag, packet number and payload must therefore come to at least 4 bytes: a
  // 1-byte number needs 3 bytes of payload.
  if (b.size() + 16 < hdr_len - len + 20) return;  // too small to carry a sample
  testing::ProtectPacket(**keys.pair.client->Get1RTTSealer(), b, hdr_len - len, hdr_len, 5);
  auto r = unpacker.UnpackShortHeader(base::Time(), b);
  Require(r.has_value());
  Require(r->pn == 5 && r->pnLen == len);
  Require(std::equal(r->data.begin(), r->data.end(), payload.begin(), payload.end()));
}

}  // namespace
}  // namespace quic

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quic::Keys keys;
  static quic::packetUnpacker unpacker(*keys.pair.server, 8);
  if (size < 1) return 0;
  const base::ByteSpan input(data + 1, size - 1);
  if (data[0] & 0x80) {
    // The first byte both picks the operation and sets the packet number length: 0x80 gives 1,
    // 0x83 gives 4.
    quic::RoundTrip(keys, unpacker, input, data[0]);
  } else {
    // Unpacking writes into the buffer, and the fuzzer's input is const.
    base::Bytes copy(input.begin(), input.end());
    quic::UnpackRaw(unpacker, copy);
  }
  return 0;
}
