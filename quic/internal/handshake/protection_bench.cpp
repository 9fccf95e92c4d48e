#include <benchmark/benchmark.h>

#include "quic/internal/handshake/aead.h"
#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/handshake/updatable_aead.h"

namespace quic::handshake {
namespace {

constexpr size_t kPacketSize = 1200;
// Short header: first byte, 8-byte connection ID, 4-byte packet number; the header-protection
// sample starts 4 bytes after the packet number's start.
constexpr size_t kPnOffset = 9;
constexpr size_t kHeaderSize = kPnOffset + 4;

struct Link {
  explicit Link(uint16_t suite_id)
      : sender(rtt, nullptr, utils::Logger(), protocol::kVersion1),
        receiver(rtt, nullptr, utils::Logger(), protocol::kVersion1) {
    const cipherSuite& suite = GetCipherSuite(suite_id);
    const base::Bytes secret(HashSize(suite.Hash), 0x42);
    sender.SetWriteKey(suite, secret);
    receiver.SetReadKey(suite, secret);
  }
  utils::RTTStats rtt;
  updatableAEAD sender;
  updatableAEAD receiver;
};

// One 1-RTT packet as the packer builds it: seal the payload in place, then protect the header.
void ProtectPacket(updatableAEAD& aead, std::span<uint8_t> packet, protocol::PacketNumber pn) {
  const size_t payload = packet.size() - kHeaderSize - aead.Overhead();
  std::span<uint8_t> body = packet.subspan(kHeaderSize);
  aead.Seal(body, body.first(payload), pn, packet.first(kHeaderSize));
  aead.EncryptHeader(packet.subspan(kPnOffset + 4, 16), packet[0], packet.subspan(kPnOffset, 4));
}

void BM_Seal(benchmark::State& state) {
  Link link(static_cast<uint16_t>(state.range(0)));
  base::Bytes packet(kPacketSize, 0x17);
  protocol::PacketNumber pn = 0;
  for (auto _ : state) {
    ProtectPacket(link.sender, packet, pn++);
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketSize);
}

void BM_Open(benchmark::State& state) {
  Link link(static_cast<uint16_t>(state.range(0)));
  base::Bytes packet(kPacketSize, 0x17);
  ProtectPacket(link.sender, packet, 7);
  base::Bytes header(packet.begin(), packet.begin() + kHeaderSize);
  base::Bytes out(kPacketSize);
  const base::Time now{};
  for (auto _ : state) {
    // Unprotect a copy of the header, then open the payload into a separate buffer so that the
    // ciphertext stays intact for the next round.
    header.assign(packet.begin(), packet.begin() + kHeaderSize);
    link.receiver.DecryptHeader(base::ByteSpan(packet).subspan(kPnOffset + 4, 16), header[0],
                                std::span(header).subspan(kPnOffset, 4));
    auto opened = link.receiver.Open(out, base::ByteSpan(packet).subspan(kHeaderSize), now, 7,
                                     protocol::KeyPhaseBit::kZero, header);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketSize);
}

// The packet AEAD alone, without header protection, for comparison with `openssl speed -aead`:
// a 1200-byte packet of which the first 13 bytes are the header (the additional data).
std::unique_ptr<xorNonceAEAD> PacketAEAD(uint16_t suite_id) {
  const cipherSuite& suite = GetCipherSuite(suite_id);
  const base::Bytes key(static_cast<size_t>(suite.KeyLen), 0x42);
  const base::Bytes iv(cipherSuite::IVLen(), 0x24);
  return suite.AEAD(key, iv);
}

void BM_AEADSeal(benchmark::State& state) {
  auto aead = PacketAEAD(static_cast<uint16_t>(state.range(0)));
  base::Bytes packet(kPacketSize, 0x17);
  const size_t payload = kPacketSize - kHeaderSize - xorNonceAEAD::Overhead();
  uint64_t pn = 0;
  for (auto _ : state) {
    std::span<uint8_t> body = std::span(packet).subspan(kHeaderSize);
    aead->Seal(body, pn++, body.first(payload), std::span(packet).first(kHeaderSize));
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketSize);
}

void BM_AEADOpen(benchmark::State& state) {
  auto aead = PacketAEAD(static_cast<uint16_t>(state.range(0)));
  base::Bytes packet(kPacketSize, 0x17);
  const size_t payload = kPacketSize - kHeaderSize - xorNonceAEAD::Overhead();
  std::span<uint8_t> body = std::span(packet).subspan(kHeaderSize);
  aead->Seal(body, 7, body.first(payload), std::span(packet).first(kHeaderSize));
  base::Bytes out(kPacketSize);
  for (auto _ : state) {
    if (!aead->Open(out, 7, body, std::span(packet).first(kHeaderSize))) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketSize);
}

void Suites(benchmark::internal::Benchmark* b) {
  b->ArgName("suite");
  for (uint16_t id : {kTLSAES128GCMSHA256, kTLSAES256GCMSHA384, kTLSChaCha20Poly1305SHA256}) {
    b->Arg(id);
  }
}

BENCHMARK(BM_Seal)->Apply(Suites);
BENCHMARK(BM_Open)->Apply(Suites);
BENCHMARK(BM_AEADSeal)->Apply(Suites);
BENCHMARK(BM_AEADOpen)->Apply(Suites);

}  // namespace
}  // namespace quic::handshake
