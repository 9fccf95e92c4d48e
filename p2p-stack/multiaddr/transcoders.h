#pragma once

#include "p2p-stack/multiaddr/protocol.h"

// The value codecs behind the protocol table. Internal to this folder.
namespace p2p::multiaddr {

extern const Transcoder kIp4Transcoder;
extern const Transcoder kIp6Transcoder;
extern const Transcoder kIp6ZoneTranscoder;
extern const Transcoder kIpCidrTranscoder;
extern const Transcoder kPortTranscoder;
extern const Transcoder kDnsTranscoder;
extern const Transcoder kUnixTranscoder;
extern const Transcoder kP2PTranscoder;
extern const Transcoder kCertHashTranscoder;
extern const Transcoder kSniTranscoder;

}  // namespace p2p::multiaddr
