#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace p2p::multiaddr {

// DNS messages (RFC 1035) as far as DNS TXT lookups and multicast DNS (RFC 6762) use them.
// Messages come off the network: every length and name pointer is checked against what is
// there, a pointer must lead backwards (so pointers cannot loop), and names are limited to 255
// bytes. Names are dotted text without the final dot ("_p2p._udp.local"); compare them with
// DnsNameEqual, since DNS names ignore ASCII case.

enum DnsType : uint16_t {
  kDnsTypeA = 1,
  kDnsTypeCNAME = 5,
  kDnsTypePTR = 12,
  kDnsTypeTXT = 16,
  kDnsTypeAAAA = 28,
  kDnsTypeSRV = 33,
  kDnsTypeANY = 255,
};
inline constexpr uint16_t kDnsClassIN = 1;

struct DnsQuestion {
  std::string name{};
  uint16_t type = 0;
  uint16_t klass = kDnsClassIN;
  bool unicast_response = false;  // the top bit of the class in multicast DNS
};

struct DnsSrv {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target{};
};

struct DnsRecord {
  std::string name{};
  uint16_t type = 0;
  uint16_t klass = kDnsClassIN;
  bool cache_flush = false;  // the top bit of the class in multicast DNS
  uint32_t ttl = 0;
  // The data of the known types; the raw data of the others.
  std::string target{};            // PTR, CNAME
  DnsSrv srv{};                    // SRV
  std::vector<std::string> txt{};  // TXT: its character strings, each at most 255 bytes
  base::Bytes data{};              // A (4 bytes), AAAA (16 bytes), or any other type
};

struct DnsMessage {
  uint16_t id = 0;
  uint16_t flags = 0;  // QR is 0x8000, AA 0x0400
  std::vector<DnsQuestion> questions{};
  std::vector<DnsRecord> answers{};
  std::vector<DnsRecord> authorities{};
  std::vector<DnsRecord> additionals{};
};
inline constexpr uint16_t kDnsFlagResponse = 0x8000;
inline constexpr uint16_t kDnsFlagAuthoritative = 0x0400;

[[nodiscard]] base::Result<DnsMessage> ParseDnsMessage(base::ByteSpan message);
// The wire form, names compressed against earlier ones. Fails for a name or label that is too
// long, a TXT string over 255 bytes, an address of the wrong size, or more than 65535 bytes.
[[nodiscard]] base::Result<base::Bytes> EncodeDnsMessage(const DnsMessage& message);

[[nodiscard]] bool DnsNameEqual(std::string_view a, std::string_view b);

// The TXT records in a DNS answer message, each record's character strings joined; answers of
// other types (a CNAME on the way) are skipped.
[[nodiscard]] base::Result<std::vector<std::string>> ParseTxtAnswer(base::ByteSpan message);

}  // namespace p2p::multiaddr
