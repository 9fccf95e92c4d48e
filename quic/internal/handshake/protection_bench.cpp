#include <benchmark/benchmark.h>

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

void Suites(benchmark::internal::Benchmark* b) {
  b->ArgName("suite");
  for (uint16_t id : {kTLSAES128GCMSHA256, kTLSAES256GCMSHA384, kTLSChaCha20Poly1305SHA256}) {
    b->Arg(id);
  }
}

BENCHMARK(BM_Seal)->Apply(Suites);
BENCHMARK(BM_Open)->Apply(Suites);

}  // namespace
}  // namespace quic::handshake
