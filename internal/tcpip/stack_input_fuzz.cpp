// Feeds arbitrary packets to a stack with a listener and a name lookup waiting, the way the
// tunnel's pump hands over whatever the far end sends: nothing may crash, hang or outgrow the
// bounds. Input: a flags byte (bit 0: give each packet valid checksums, so that the TCP and
// UDP paths are reached; bit 1: read each TCP ACK number as an offset from the sequence number
// the stack's last SYN-ACK chose, so that connections get established and past it), then
// packets, each behind a two-byte length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "internal/tcpip/stack.h"
#include "internal/tcpip/wire.h"

namespace {

using namespace zerla::tcpip;

bool IsTcp(const base::Bytes& p) {
  return p.size() >= kIpv4HeaderSize + kTcpHeaderSize && p[0] == 0x45 && p[9] == kProtoTcp;
}

void FixChecksums(base::Bytes& p) {
  if (p.size() < kIpv4HeaderSize || p[0] != 0x45) return;
  size_t total = base::LoadUint16(std::span(p).subspan(2));
  if (total < kIpv4HeaderSize || total > p.size()) return;
  p.resize(total);
  p[10] = p[11] = 0;
  base::StoreUint16(std::span(p).subspan(10), Checksum(std::span(p).first(kIpv4HeaderSize)));
  if (p[9] == kProtoTcp && p.size() >= kIpv4HeaderSize + kTcpHeaderSize) FinishTcp(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool fix = (data[0] & 1) != 0;
  const bool relative = (data[0] & 2) != 0;
  uint32_t iss = 0;
  Options options;
  options.local_addresses = {"10.0.0.1"};
  options.dns_servers = {"10.0.0.2"};
  options.limits.connections = 16;
  options.limits.half_open = 4;
  options.limits.receive_buffer = 16 * 1024;
  options.limits.send_buffer = 16 * 1024;
  auto stack = Stack::Create(options);
  if (!stack) std::abort();
  auto listener = (*stack)->Listen("", 80);
  if (!listener) std::abort();
  base::Task lookup([&](const base::Context& ctx) {
    (void)(*stack)->Resolve(ctx, "controller.test", std::nullopt);
  });
  size_t written = 0;
  for (size_t i = 1; i + 2 <= size;) {
    size_t len = std::min<size_t>(base::LoadUint16(base::ByteSpan(data + i, 2)), size - i - 2);
    base::Bytes packet(data + i + 2, data + i + 2 + len);
    i += 2 + len;
    const bool syn = IsTcp(packet) && (packet[kIpv4HeaderSize + 13] & kSyn) != 0;
    if (relative && IsTcp(packet)) {
      auto at = std::span(packet).subspan(kIpv4HeaderSize + 8, 4);
      base::StoreUint32(at, base::LoadUint32(at) + iss);
    }
    if (fix) FixChecksums(packet);
    if (auto parsed = ParsePacket(packet); parsed && parsed->tcp) {
      const auto& payload = parsed->tcp->payload;
      if (payload.data() < packet.data() ||
          payload.data() + payload.size() > packet.data() + packet.size()) {
        std::abort();
      }
    }
    (void)(*stack)->Write(packet);
    ++written;
    if (relative && syn) {
      // The SYN-ACK, if the SYN made one: its sequence number is what later ACKs count from.
      auto [ctx, cancel] = base::WithTimeout(base::Background(), base::milliseconds(20));
      std::vector<uint8_t> out(2048);
      while (auto n = (*stack)->Read(ctx, out)) {
        auto sent = ParsePacket(std::span(out).first(*n));
        if (sent && sent->tcp && (sent->tcp->flags & kSyn)) {
          iss = sent->tcp->seq;
          break;
        }
      }
    }
  }
  // Everything handed over is handled (or counted as refused) before the stack closes.
  bool done = base::testing::Eventually([&] {
    Stats s = (*stack)->GetStats();
    return s.handled + s.inbound_full + s.oversized >= written;
  });
  Stats s = (*stack)->GetStats();
  if (!done || s.connections > options.limits.connections ||
      s.buffered > s.connections * (options.limits.receive_buffer + options.limits.send_buffer)) {
    std::abort();
  }
  (*stack)->Close();
  return 0;
}
