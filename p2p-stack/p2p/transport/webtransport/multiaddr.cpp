/*
 * Reads, builds and rewrites the multiaddrs a WebTransport endpoint is dialled by. A "host:port"
 * text is split and checked, printed back in canonical form and passed on as a socket address,
 * which is converted and gets the fixed suffix. The reading functions walk the components of an
 * address front to back and leave it unchanged. AddSNI asks ExtractSNI which name applies and then
 * builds a new address. Bad input comes back as an error in the Result, and the only state kept
 * between calls is the parsed suffix.
 */
#include "p2p-stack/p2p/transport/webtransport/multiaddr.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/endpoint.h"
#include "base/error.h"
#include "p2p-stack/core/network/net_addr.h"
#include "p2p-stack/multiaddr/protocol.h"
#include "p2p-stack/multiformats/multibase.h"
#include "p2p-stack/multiformats/multihash.h"

namespace p2p::webtransport {
namespace {

using multiaddr::Component;
using multiaddr::Multiaddr;

// The protocols whose value is a host name, from which ExtractSNI takes its fallback.
bool IsDns(int code) {
  return code == multiaddr::kDns || code == multiaddr::kDns4 || code == multiaddr::kDns6 ||
         code == multiaddr::kDnsAddr;
}

// Both views point into the text given to SplitHostPort, so that text must outlive them. The
// brackets of an IPv6 host are already gone.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits at the last colon; an IPv6 host stands in square brackets.
base::Result<HostPort> SplitHostPort(std::string_view text) {
  // The last colon is the one before the port even for IPv6: "[2001:db8::1]:4001" gives
  // "[2001:db8::1]" and "4001".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(base::Error(fmt::format("address {}: missing port in address", text)));
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.starts_with('[')) {
    // A lone "[" fails here too, so at least two characters remain and size() - 2 below cannot
    // wrap around.
    if (!host.ends_with(']')) {
      return std::unexpected(base::Error(fmt::format("address {}: missing ']' in address", text)));
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    // An IPv6 address without brackets ends up here: "2001:db8::1" splits into "2001:db8:" and
    // "1", and the colons left in the host show that the split is not reliable.
    return std::unexpected(
        base::Error(fmt::format("address {}: too many colons in address", text)));
  }
  return HostPort{.host = host, .port = port};
}

// Parses into a type wider than a port, so 70000 and -1 pass as numbers and are left for the
// address conversion to refuse.
base::Result<int32_t> ParsePort(std::string_view text) {
  int32_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(base::Error(fmt::format("port {:?} out of range", text)));
  }
  // The end check refuses trailing text such as "4001x"; an empty text yields an error code
  // because it has no digits.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(base::Error(fmt::format("port {:?} is not a number", text)));
  }
  return port;
}

}  // namespace

const Multiaddr& WebtransportSuffix() {
  // Never deleted, so the reference stays usable even while other static objects are being
  // destroyed.
  static const Multiaddr& suffix =
      *new Multiaddr(Multiaddr::Parse("/quic-v1/webtransport").value());
  return suffix;
}

WebtransportAddrKind IsWebtransportMultiaddr(const Multiaddr& addr) {
  // Each state is reached only from the one before it. In /udp/1/udp/2/quic-v1/webtransport the
  // second udp matches no branch and is skipped, and the walk still ends in kWebtransport.
  enum class State { kInitial, kUdp, kQuic, kWebtransport };
  State state = State::kInitial;
  size_t certhashes = 0;
  for (const Component& c : addr.Components()) {
    const int code = c.Code();
    if (code == multiaddr::kUdp && state == State::kInitial) {
      state = State::kUdp;
    } else if (code == multiaddr::kQuicV1 && state == State::kUdp) {
      state = State::kQuic;
    } else if (code == multiaddr::kWebTransport && state == State::kQuic) {
      // No branch leaves this state, so later components cannot undo the match. A certhash seen
      // earlier than this is not counted.
      state = State::kWebtransport;
    } else if (code == multiaddr::kCertHash && state == State::kWebtransport) {
      ++certhashes;
    }
  }
  return {.is_webtransport = state == State::kWebtransport, .certhashes = certhashes};
}

base::Result<Multiaddr> ToWebtransportMultiaddr(const network::NetAddr& addr) {
  auto converted = network::FromNetAddr(addr);
  if (!converted) return std::unexpected(converted.error());
  // The conversion accepts other networks as well, such as TCP, so the protocol has to be checked
  // before the QUIC suffix goes on.
  if (!converted->HasProtocol(multiaddr::kUdp)) {
    return std::unexpected(base::Error("not a UDP address"));
  }
  return converted->Encapsulate(WebtransportSuffix());
}

base::Result<Multiaddr> StringToWebtransportMultiaddr(std::string_view text) {
  auto split = SplitHostPort(text);
  if (!split) return std::unexpected(split.error());
  auto port = ParsePort(split->port);
  if (!port) return std::unexpected(port.error());
  // The port's range is the UDP codec's to judge.
  const auto ip = base::Endpoint::FromIP(split->host, 0);
  if (!ip) return std::unexpected(base::Error("failed to parse IP"));
  const std::string ip_text = ip->IPString();
  // The IPv6 brackets removed by the split go back on, since the address text is "host:port" again
  // and the colons of the host would blur the port.
  const std::string host = ip->Family() == AF_INET6 ? fmt::format("[{}]", ip_text) : ip_text;
  return ToWebtransportMultiaddr(
      network::NetAddr{.Network = "udp", .Address = fmt::format("{}:{}", host, *port)});
}

base::Result<std::vector<CertHash>> ExtractCertHashes(const Multiaddr& addr) {
  std::vector<CertHash> hashes;
  for (const Component& c : addr.Components()) {
    if (c.Code() != multiaddr::kCertHash) continue;
    // The value is text around binary, so it takes two steps: multibase gives the bytes, and
    // multihash splits these into function code and digest. If either step fails, the hashes
    // gathered so far are dropped and only the error is returned.
    auto bytes = multiformats::MultibaseDecode(c.Value());
    if (!bytes) {
      return std::unexpected(
          base::Errorf("failed to multibase-decode certificate hash: {}", bytes.error()));
    }
    auto mh = multiformats::DecodeMultihash(bytes->data);
    if (!mh) {
      return std::unexpected(
          base::Errorf("failed to multihash-decode certificate hash: {}", mh.error()));
    }
    hashes.push_back(
        CertHash{.code = mh->code, .digest = base::Bytes(mh->digest.begin(), mh->digest.end())});
  }
  return hashes;
}

base::Result<Multiaddr> AddrComponentForCert(base::ByteSpan sha256) {
  // The argument is the finished digest, as CertificateSha256 returns it, and not the certificate
  // itself.
  const base::Bytes mh = multiformats::EncodeMultihash(multiformats::kSha2_256, sha256);
  auto component = Component::New(
      "certhash", multiformats::MultibaseEncode(multiformats::Encoding::kBase58Btc, mh));
  if (!component) return std::unexpected(component.error());
  return Multiaddr(std::move(*component));
}

ServerName ExtractSNI(const Multiaddr& addr) {
  ServerName out;
  for (const Component& c : addr.Components()) {
    // An sni component ends the walk at once, whereas a DNS name is only remembered and
    // overwritten by a later one. That is why the first sni wins but the last DNS name does.
    if (c.Code() == multiaddr::kSni) {
      return ServerName{.name = c.Value(), .from_sni = true};
    }
    if (IsDns(c.Code())) out.name = c.Value();
  }
  return out;
}

base::Result<Multiaddr> AddSNI(const Multiaddr& addr) {
  ServerName sni = ExtractSNI(addr);
  // This comes before the search for quic-v1, so an address that needs no insertion is returned as
  // it is even if it has no such component.
  if (sni.from_sni || sni.name.empty()) return addr;
  const auto components = addr.Components();
  size_t quic = 0;
  while (quic < components.size() && components[quic].Code() != multiaddr::kQuicV1) ++quic;
  if (quic == components.size()) {
    return std::unexpected(base::Error(fmt::format("no quic component found in {}", addr)));
  }
  auto sni_component = Component::New("sni", sni.name);
  if (!sni_component) return std::unexpected(sni_component.error());
  // In /dns4/example.com/udp/443/quic-v1/webtransport, quic is 2: components 0 to 2 are copied,
  // the sni follows, and the rest continues from component 3.
  std::vector<Component> out(components.begin(), components.begin() + quic + 1);
  out.push_back(std::move(*sni_component));
  out.insert(out.end(), components.begin() + quic + 1, components.end());
  return Multiaddr(std::move(out));
}

}  // namespace p2p::webtransport
