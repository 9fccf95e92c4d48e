#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace p2p::multiaddr {

// Protocol codes of the multiaddress components this stack reads and writes.
inline constexpr int kIp4 = 4;
inline constexpr int kTcp = 6;
inline constexpr int kDccp = 33;
inline constexpr int kIp6 = 41;
inline constexpr int kIp6Zone = 42;
inline constexpr int kIpCidr = 43;
inline constexpr int kDns = 53;
inline constexpr int kDns4 = 54;
inline constexpr int kDns6 = 55;
inline constexpr int kDnsAddr = 56;
inline constexpr int kSctp = 132;
inline constexpr int kUdp = 273;
inline constexpr int kWebRtcDirect = 280;
inline constexpr int kWebRtc = 281;
inline constexpr int kP2PCircuit = 290;
inline constexpr int kUdt = 301;
inline constexpr int kUtp = 302;
inline constexpr int kUnix = 400;
inline constexpr int kP2P = 421;
inline constexpr int kHttps = 443;
inline constexpr int kTls = 448;
inline constexpr int kSni = 449;
inline constexpr int kNoise = 454;
inline constexpr int kQuic = 460;
inline constexpr int kQuicV1 = 461;
inline constexpr int kWebTransport = 465;
inline constexpr int kCertHash = 466;
inline constexpr int kWs = 477;
inline constexpr int kWss = 478;
inline constexpr int kHttp = 480;

// Size of a value whose length is a varint prefix in the binary form.
inline constexpr int kLengthPrefixedVarSize = -1;

// Converts one protocol's value between its text and binary forms.
struct Transcoder {
  base::Result<base::Bytes> (*StringToBytes)(std::string_view text);
  base::Result<std::string> (*BytesToString)(base::ByteSpan value);
  // Checks a binary value read off the wire before it is accepted.
  base::Result<void> (*ValidateBytes)(base::ByteSpan value);
};

struct Protocol {
  std::string_view name;
  int code;
  int size;   // value size in bits: 0 none, > 0 fixed, kLengthPrefixedVarSize
  bool path;  // the value is the rest of the address ("/unix/tmp/sock")
  const Transcoder* transcoder;
};

// The protocol with this name (the old name "ipfs" finds p2p), or nullptr.
[[nodiscard]] const Protocol* ProtocolWithName(std::string_view name);
// The protocol with this code, or nullptr.
[[nodiscard]] const Protocol* ProtocolWithCode(int code);

}  // namespace p2p::multiaddr
