#pragma once

// The user-space translation of DNS traffic toward an exit node: a query the node sends to the
// exit node's tunnel address goes to the chosen DNS server instead, and that server's answer
// comes back as if from the exit node, matching the query the resolver sent. Each function works
// in place on one packet, keeps no state and is safe to call from many threads at once.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zerla::forwarding {

// Qualifying packets (IPv4; TCP or UDP with the four port bytes inside the working length; port
// 53 as destination, or as source for the answer) get the address written and both checksums
// recomputed; true when the packet was changed. An address text that is not dotted IPv4 leaves
// every packet unchanged.
bool rewriteDNSDestination(std::span<uint8_t> packet, std::string_view dns_server);
bool rewriteDNSResponseSource(std::span<uint8_t> packet, std::string_view exit_node);

// The RFC 791 checksum of an IPv4 header (bytes 10-11); a header under 20 bytes is left alone.
void recomputeIPv4HeaderChecksum(std::span<uint8_t> header);

// The TCP or UDP checksum over the pseudo-header and bytes `header_len` to the end of `packet`
// (the working length); nothing for other protocols, a TCP segment under 18 bytes or a UDP
// datagram under 8. A UDP sum of 0 is sent as 0xFFFF.
void recomputeTransportChecksum(std::span<uint8_t> packet, size_t header_len, uint8_t protocol);

}  // namespace zerla::forwarding
