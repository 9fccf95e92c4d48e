/*
 * Redirects DNS packets by overwriting one IPv4 address in place and repairing the checksums that
 * cover it. Both public rewrites go through Rewrite and differ in the side of the packet it looks
 * at. Rewrite finishes its checks before the first write, so a false result means unchanged bytes.
 * The checksum functions zero their field, sum with AddWords and finish with Fold.
 */
#include "internal/dataPlane/forwarding/dns_rewrite.h"

#include <arpa/inet.h>

#include <array>
#include <optional>
#include <string>

namespace zerla::forwarding {
namespace {

constexpr size_t kMinHeader = 20;
constexpr uint8_t kTCP = 6;
constexpr uint8_t kUDP = 17;
constexpr uint16_t kDNSPort = 53;

// Does no bounds check: the caller guarantees that at + 1 lies inside b.
uint16_t Load16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
void Store16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// Adds `data` as big-endian 16-bit words, an odd last byte as the high byte of a word.
uint64_t AddWords(std::span<const uint8_t> data, uint64_t sum) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += Load16(data, i);
  if (i < data.size()) sum += uint64_t{data[i]} << 8;
  return sum;
}

// Adds the carries back in until 16 bits remain, then inverts. One pass may not do: 0x1ffff gives
// 0x10000, then 1, and the result is 0xfffe.
uint16_t Fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The 4 bytes of a dotted IPv4 address, parsed into the caller's own storage.
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string copy(text);
  std::array<uint8_t, 4> out{};
  if (::inet_pton(AF_INET, copy.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

enum class Side { kDestination, kSource };

bool Rewrite(std::span<uint8_t> packet, std::string_view address, Side side) {
  if (packet.size() < kMinHeader || (packet[0] >> 4) != 4) return false;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, while 0x44 gives 16 and is
  // refused.
  const size_t header = size_t{packet[0] & 0x0fu} * 4;
  if (header < kMinHeader || header > packet.size()) return false;
  size_t length = packet.size();
  const uint16_t total = Load16(packet, 2);
  // Bytes after the total length are no part of the segment and must stay out of its checksum. A
  // total of zero, or one beyond the buffer, falls back to the buffer's size.
  if (total != 0 && total <= packet.size()) length = total;
  if (length < header) return false;
  const uint8_t protocol = packet[9];
  if ((protocol != kTCP && protocol != kUDP) || length < header + 4) return false;
  const size_t port_at = side == Side::kDestination ? header + 2 : header;
  if (Load16(packet, port_at) != kDNSPort) return false;
  auto ip = ParseIPv4(address);
  if (!ip) return false;
  const size_t address_at = side == Side::kDestination ? 16 : 12;
  std::copy(ip->begin(), ip->end(), packet.begin() + static_cast<std::ptrdiff_t>(address_at));
  // The address is covered by the header checksum and, through the pseudo-header, by the transport
  // checksum, so both change.
  recomputeIPv4HeaderChecksum(packet.first(header));
  recomputeTransportChecksum(packet.first(length), header, protocol);
  return true;
}

}  // namespace

bool rewriteDNSDestination(std::span<uint8_t> packet, std::string_view dns_server) {
  return Rewrite(packet, dns_server, Side::kDestination);
}

bool rewriteDNSResponseSource(std::span<uint8_t> packet, std::string_view exit_node) {
  return Rewrite(packet, exit_node, Side::kSource);
}

void recomputeIPv4HeaderChecksum(std::span<uint8_t> header) {
  if (header.size() < kMinHeader) return;
  // The field lies inside the summed bytes, so its old value has to be cleared first.
  Store16(header, 10, 0);
  Store16(header, 10, Fold(AddWords(header, 0)));
}

void recomputeTransportChecksum(std::span<uint8_t> packet, size_t header_len, uint8_t protocol) {
  // The addresses sit in the fixed header: a header length below it leaves nothing to sum.
  if (packet.size() <= header_len || header_len < kMinHeader) return;
  const size_t segment = packet.size() - header_len;
  size_t checksum_at = 0;
  if (protocol == kTCP && segment >= 18) {
    checksum_at = header_len + 16;
  } else if (protocol == kUDP && segment >= 8) {
    checksum_at = header_len + 6;
  } else {
    return;
  }
  Store16(packet, checksum_at, 0);
  uint64_t sum = AddWords(packet.subspan(12, 8), 0);  // source and destination
  // The protocol and the segment length enter as plain numbers, equal to the pseudo-header's
  // zero-padded big-endian words.
  sum += protocol;
  sum += segment;
  sum = AddWords(packet.subspan(header_len), sum);
  uint16_t checksum = Fold(sum);
  // In UDP over IPv4 a zero field means that no checksum was sent; 0xffff is the same value in
  // one's complement.
  if (protocol == kUDP && checksum == 0) checksum = 0xffff;
  Store16(packet, checksum_at, checksum);
}

}  // namespace zerla::forwarding
