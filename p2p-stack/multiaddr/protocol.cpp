/*
 * Holds the fixed table of protocols the codec knows and finds entries in it by name or by code.
 * The table ties each protocol to its value size and to the transcoder that converts its values.
 * Both lookups return pointers into this one static array, so callers may keep them and compare
 * them.
 */
#include "p2p-stack/multiaddr/protocol.h"

#include "p2p-stack/multiaddr/transcoders.h"

namespace p2p::multiaddr {
namespace {

constexpr int kVar = kLengthPrefixedVarSize;

// Rows of size 0 have no transcoder, so code must check the size before using that pointer. Every
// other row needs one. The four port protocols share a transcoder, as do the four DNS ones.
const Protocol kProtocols[] = {
    {"ip4", kIp4, 32, false, &kIp4Transcoder},
    {"tcp", kTcp, 16, false, &kPortTranscoder},
    {"dccp", kDccp, 16, false, &kPortTranscoder},
    {"ip6", kIp6, 128, false, &kIp6Transcoder},
    {"ip6zone", kIp6Zone, kVar, false, &kIp6ZoneTranscoder},
    {"ipcidr", kIpCidr, 8, false, &kIpCidrTranscoder},
    {"dns", kDns, kVar, false, &kDnsTranscoder},
    {"dns4", kDns4, kVar, false, &kDnsTranscoder},
    {"dns6", kDns6, kVar, false, &kDnsTranscoder},
    {"dnsaddr", kDnsAddr, kVar, false, &kDnsTranscoder},
    {"sctp", kSctp, 16, false, &kPortTranscoder},
    {"udp", kUdp, 16, false, &kPortTranscoder},
    {"webrtc-direct", kWebRtcDirect, 0, false, nullptr},
    {"webrtc", kWebRtc, 0, false, nullptr},
    {"p2p-circuit", kP2PCircuit, 0, false, nullptr},
    {"udt", kUdt, 0, false, nullptr},
    {"utp", kUtp, 0, false, nullptr},
    {"unix", kUnix, kVar, true, &kUnixTranscoder},
    {"p2p", kP2P, kVar, false, &kP2PTranscoder},
    {"https", kHttps, 0, false, nullptr},
    {"tls", kTls, 0, false, nullptr},
    {"sni", kSni, kVar, false, &kSniTranscoder},
    {"noise", kNoise, 0, false, nullptr},
    {"quic", kQuic, 0, false, nullptr},
    {"quic-v1", kQuicV1, 0, false, nullptr},
    {"webtransport", kWebTransport, 0, false, nullptr},
    {"certhash", kCertHash, kVar, false, &kCertHashTranscoder},
    {"ws", kWs, 0, false, nullptr},
    {"wss", kWss, 0, false, nullptr},
    {"http", kHttp, 0, false, nullptr},
};

}  // namespace

const Protocol* ProtocolWithName(std::string_view name) {
  // Replaced before the search, so the entry found is named p2p and the address prints as /p2p.
  if (name == "ipfs") name = "p2p";
  for (const Protocol& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const Protocol* ProtocolWithCode(int code) {
  for (const Protocol& p : kProtocols) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

}  // namespace p2p::multiaddr
