#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/endpoint.h"
#include "base/result.h"
#include "p2p-stack/p2p/transport/webrtc/fingerprint.h"

// The session descriptions each side synthesises for the other, since WebRTC-direct has no
// signalling channel: the listener builds the dialler's offer from the first STUN request it
// sees, the dialler builds the listener's answer from the dialled address. Neither text is
// ever sent; lines end in a single line feed, the last one too.
namespace p2p::webrtc {

// The SDP fingerprint name of a multihash code ("sha-256" for 0x12); "unsupported hash code (22)"
// for a code the table lacks, 0x16 among them.
[[nodiscard]] base::Result<std::string_view> getSupportedSDPString(uint64_t code);

// The digest function of a multihash code; nullopt for a code the table lacks.
[[nodiscard]] std::optional<HashAlgorithm> getSupportedSDPHash(uint64_t code);

// The offer of a dialler at `addr` using `ufrag` as fragment and password. Its fingerprint is a
// fixed placeholder: the listener does not verify the dialler's certificate in DTLS, which Noise
// binds instead.
[[nodiscard]] std::string createClientSDP(const base::Endpoint& addr, std::string_view ufrag);

// The answer of an ICE-lite, DTLS-passive listener at `addr` whose certificate has hash
// `cert_hash`; fails only for a hash code without an SDP name.
[[nodiscard]] base::Result<std::string> createServerSDP(const base::Endpoint& addr,
                                                        std::string_view ufrag,
                                                        const CertHash& cert_hash);

}  // namespace p2p::webrtc
