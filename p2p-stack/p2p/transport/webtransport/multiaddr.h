#pragma once

// The address forms of WebTransport: /ip4/192.0.2.1/udp/4001/quic-v1/webtransport, followed in a
// dialable address by the certhash components that name the server's certificates.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace p2p::webtransport {

// "/quic-v1/webtransport", parsed once.
[[nodiscard]] const multiaddr::Multiaddr& WebtransportSuffix();

// A decoded certhash: the multihash function code and the digest.
struct CertHash {
  uint64_t code = 0;
  base::Bytes digest;
  friend bool operator==(const CertHash&, const CertHash&) = default;
};

struct WebtransportAddrKind {
  bool is_webtransport = false;
  // The certhash components after the webtransport component.
  size_t certhashes = 0;
};
// Components between udp, quic-v1 and webtransport are skipped, and one that does not fit the
// walk so far (a second udp) does not restart it.
[[nodiscard]] WebtransportAddrKind IsWebtransportMultiaddr(const multiaddr::Multiaddr& addr);

// The WebTransport address of a UDP socket address.
[[nodiscard]] base::Result<multiaddr::Multiaddr> ToWebtransportMultiaddr(
    const network::NetAddr& addr);
// The same for a "host:port" text whose host is an IP literal ("[2001:db8::1]:4001").
[[nodiscard]] base::Result<multiaddr::Multiaddr> StringToWebtransportMultiaddr(
    std::string_view text);

// The certhashes of `addr` in order, wherever they stand; read in any multibase and multihash.
[[nodiscard]] base::Result<std::vector<CertHash>> ExtractCertHashes(
    const multiaddr::Multiaddr& addr);
// The certhash component of a SHA-256 digest: base58btc of its SHA2-256 multihash.
[[nodiscard]] base::Result<multiaddr::Multiaddr> AddrComponentForCert(base::ByteSpan sha256);

struct ServerName {
  std::string name;
  // True when an sni component gave the name.
  bool from_sni = false;
};
// The first sni component's value, else the last DNS component's, else empty.
[[nodiscard]] ServerName ExtractSNI(const multiaddr::Multiaddr& addr);

// The address to dial: `addr` with an sni component naming its DNS host after quic-v1, unless it
// has an sni component already or no DNS name.
[[nodiscard]] base::Result<multiaddr::Multiaddr> AddSNI(const multiaddr::Multiaddr& addr);

}  // namespace p2p::webtransport
