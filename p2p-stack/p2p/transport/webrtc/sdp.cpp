/*
 * Builds the session descriptions for the two sides of a WebRTC connection from an address, a
 * ufrag and, for the server, a certificate hash. Both use the ufrag as the ICE password too, so
 * neither has to be told a separate one. Hash codes go through one small table that yields the SDP
 * name or the algorithm.
 */
#include "p2p-stack/p2p/transport/webrtc/sdp.h"

#include <fmt/format.h>

#include <array>

#include "p2p-stack/p2p/transport/webrtc/hex.h"

namespace p2p::webrtc {
namespace {

struct SDPHash {
  uint64_t code;
  std::string_view sdp_name;
  HashAlgorithm algorithm;
};

constexpr std::array<SDPHash, 6> kSDPHashes{{
    {0x11, "sha-1", HashAlgorithm::kSha1},
    {0x12, "sha-256", HashAlgorithm::kSha256},
    {0x13, "sha-512", HashAlgorithm::kSha512},
    {0x15, "sha3-384", HashAlgorithm::kSha3_384},
    {0x17, "sha3-224", HashAlgorithm::kSha3_224},
    {0xd5, "md5", HashAlgorithm::kMd5},
}};

// The result points into the constant table, so it stays valid; null means an unsupported code.
const SDPHash* FindSDPHash(uint64_t code) {
  for (const SDPHash& hash : kSDPHashes) {
    if (hash.code == code) return &hash;
  }
  return nullptr;
}

// SHA-256 of "abc": any well-formed value serves, as the listener does not check it.
constexpr std::string_view kPlaceholderFingerprint =
    "ba:78:16:bf:8f:01:cf:ea:41:41:40:de:5d:ae:22:23:b0:03:61:a3:96:17:7a:9c:b4:10:ff:61:f2:00:15:"
    "ad";

// The family token and address text; an IPv4-mapped address is written as the IPv4 one it holds.
struct SDPAddress {
  std::string_view family;
  std::string ip;
};

SDPAddress AddressOf(const base::Endpoint& addr) {
  if (addr.IsV4Mapped()) {
    const auto mapped = base::Endpoint::FromBytes(addr.IPBytes().subspan(12), addr.Port());
    return {"IP4", mapped->IPString()};
  }
  return {addr.Family() == AF_INET ? "IP4" : "IP6", addr.IPString()};
}

}  // namespace

base::Result<std::string_view> getSupportedSDPString(uint64_t code) {
  if (const SDPHash* hash = FindSDPHash(code)) return hash->sdp_name;
  // The code is printed in decimal: 0x14 is reported as 20.
  return std::unexpected(base::Error(fmt::format("unsupported hash code ({})", code)));
}

std::optional<HashAlgorithm> getSupportedSDPHash(uint64_t code) {
  if (const SDPHash* hash = FindSDPHash(code)) return hash->algorithm;
  return std::nullopt;
}

std::string createClientSDP(const base::Endpoint& addr, std::string_view ufrag) {
  // Family and text come from one place, so the token always fits the address, also for a mapped
  // one.
  const SDPAddress a = AddressOf(addr);
  return fmt::format(
      "v=0\n"
      "o=- 0 0 IN {0} {1}\n"
      "s=-\n"
      "c=IN {0} {1}\n"
      "t=0 0\n"
      "m=application {2} UDP/DTLS/SCTP webrtc-datachannel\n"
      "a=mid:0\n"
      "a=ice-options:ice2\n"
      "a=ice-ufrag:{3}\n"
      "a=ice-pwd:{3}\n"
      "a=fingerprint:sha-256 {4}\n"
      "a=setup:actpass\n"
      "a=sctp-port:5000\n"
      "a=max-message-size:16384\n",
      a.family, a.ip, addr.Port(), ufrag, kPlaceholderFingerprint);
}

base::Result<std::string> createServerSDP(const base::Endpoint& addr, std::string_view ufrag,
                                          const CertHash& cert_hash) {
  // Looked up before anything is formatted, so an unsupported hash gives an error and no partial
  // description.
  auto sdp_name = getSupportedSDPString(cert_hash.code);
  if (!sdp_name) return std::unexpected(std::move(sdp_name).error());
  const SDPAddress a = AddressOf(addr);
  // Unlike the client's, this text declares ICE lite and the passive DTLS role, and carries its
  // single host candidate with the same address and port as the lines above it.
  return fmt::format(
      "v=0\n"
      "o=- 0 0 IN {0} {1}\n"
      "s=-\n"
      "t=0 0\n"
      "a=ice-lite\n"
      "m=application {2} UDP/DTLS/SCTP webrtc-datachannel\n"
      "c=IN {0} {1}\n"
      "a=mid:0\n"
      "a=ice-options:ice2\n"
      "a=ice-ufrag:{3}\n"
      "a=ice-pwd:{3}\n"
      "a=fingerprint:{4} {5}\n"
      "a=setup:passive\n"
      "a=sctp-port:5000\n"
      "a=max-message-size:16384\n"
      "a=candidate:1 1 UDP 1 {1} {2} typ host\n"
      "a=end-of-candidates\n",
      a.family, a.ip, addr.Port(), ufrag, *sdp_name, encodeInterspersedHex(cert_hash.digest));
}

}  // namespace p2p::webrtc
