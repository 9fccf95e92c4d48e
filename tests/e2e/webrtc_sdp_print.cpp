// The two session descriptions we synthesise, for the browser test to hand to chromium:
//
//   zerla_webrtc_sdp_print CERTIFICATE.der
//
// prints one JSON array, an entry per dialled address (an IPv4 and an IPv6 one), each with a fresh
// fragment, the dialler's offer and the listener's answer for a certificate of SHA-256 hash.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/endpoint.h"
#include "p2p-stack/multiformats/multihash.h"
#include "p2p-stack/p2p/transport/webrtc/fingerprint.h"
#include "p2p-stack/p2p/transport/webrtc/sdp.h"
#include "p2p-stack/p2p/transport/webrtc/ufrag.h"

namespace {

using namespace p2p::webrtc;

struct Dialled {
  const char* ip;
  uint16_t port;
};
constexpr Dialled kDialled[] = {{"192.0.2.1", 4001}, {"2001:db8::1", 65535}};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zerla_webrtc_sdp_print CERTIFICATE.der\n";
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::string der{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (!file || der.empty()) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  auto digest = parseFingerprint(base::AsSpan(der), HashAlgorithm::kSha256);
  if (!digest) {
    std::cerr << digest.error().Message() << "\n";
    return 1;
  }
  const CertHash cert_hash{p2p::multiformats::kSha2_256, *digest};

  auto out = nlohmann::ordered_json::array();
  for (const auto& [ip, port] : kDialled) {
    const auto addr = base::Endpoint::FromIP(ip, port);
    if (!addr) {
      std::cerr << "bad address " << ip << "\n";
      return 1;
    }
    const std::string ufrag = genUfrag();
    auto server = createServerSDP(*addr, ufrag, cert_hash);
    if (!server) {
      std::cerr << server.error().Message() << "\n";
      return 1;
    }
    out.push_back({{"address", ip},
                   {"ufrag", ufrag},
                   {"client", createClientSDP(*addr, ufrag)},
                   {"server", *server}});
  }
  std::cout << out.dump() << "\n";
  return 0;
}
