/*
 * Converts the value part of a multiaddr component between text and bytes. Each Transcoder at the
 * end groups three functions: text to bytes, bytes to text, and a check on bytes alone. The same
 * check, or an equal test of size, guards both directions, so bytes that arrive from elsewhere
 * meet the same rules as bytes made from text. Failures are returned as errors, and the functions
 * share no mutable state.
 */
#include "p2p-stack/multiaddr/transcoders.h"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

#include "p2p-stack/multiformats/base58.h"
#include "p2p-stack/multiformats/cid.h"
#include "p2p-stack/multiformats/multibase.h"
#include "p2p-stack/multiformats/multihash.h"

namespace p2p::multiaddr {
namespace {

namespace mf = p2p::multiformats;

base::Result<void> Ok() { return {}; }

using base::AsString;

base::Bytes AsBytes(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// Decimal digits only: no sign, no blanks, nothing after the number.
base::Result<uint64_t> ParseDecimal(std::string_view text, uint64_t max, std::string_view what) {
  // from_chars skips no blanks and takes no plus sign, and for an unsigned type no minus either.
  // It stops at the first character that is not a digit, so "80x" is caught by comparing end with
  // the end of the text. A number too large for 64 bits is reported through ec. Leading zeros
  // pass: "0080" gives 80.
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > max) {
    return std::unexpected(base::Error(fmt::format("failed to parse {} {:?}", what, text)));
  }
  return v;
}

template <int kFamily, size_t kSize>
base::Result<base::Bytes> IpStringToBytes(std::string_view text) {
  // kSize must fit kFamily, because inet_pton writes 4 bytes for AF_INET and 16 for AF_INET6
  // without being told the size of the buffer.
  base::Bytes out(kSize);
  if (::inet_pton(kFamily, std::string(text).c_str(), out.data()) != 1) {
    return std::unexpected(base::Error(
        fmt::format("failed to parse {} addr {:?}", kFamily == AF_INET ? "ip4" : "ip6", text)));
  }
  return out;
}

template <int kFamily, size_t kSize>
base::Result<std::string> IpBytesToString(base::ByteSpan value) {
  char buf[INET6_ADDRSTRLEN];
  // The size is tested first because inet_ntop reads a fixed number of bytes for the family. The
  // buffer has the IPv6 length, which also holds any IPv4 text.
  if (value.size() != kSize || ::inet_ntop(kFamily, value.data(), buf, sizeof buf) == nullptr) {
    return std::unexpected(
        base::Error(fmt::format("invalid ip address of {} bytes", value.size())));
  }
  return std::string(buf);
}

template <size_t kSize>
base::Result<void> ValidateSize(base::ByteSpan value) {
  if (value.size() != kSize) {
    return std::unexpected(
        base::Error(fmt::format("expected {} bytes, got {}", kSize, value.size())));
  }
  return Ok();
}

base::Result<base::Bytes> PortStringToBytes(std::string_view text) {
  // The limit of 0xffff makes the cast below lossless: "65535" passes and "65536" is refused. Port
  // 0 is accepted.
  auto port = ParseDecimal(text, 0xffff, "port");
  if (!port) return std::unexpected(std::move(port).error());
  base::Bytes out;
  base::AppendUint16(out, static_cast<uint16_t>(*port));
  return out;
}

base::Result<std::string> PortBytesToString(base::ByteSpan value) {
  if (auto ok = ValidateSize<2>(value); !ok) return std::unexpected(std::move(ok).error());
  return fmt::format("{}", base::LoadUint16(value));
}

base::Result<base::Bytes> CidrStringToBytes(std::string_view text) {
  // The limit is what one byte can hold, 255. The function sees only the number, not the address
  // it belongs to, so it cannot apply a limit of 32 or 128.
  auto bits = ParseDecimal(text, 0xff, "ipcidr");
  if (!bits) return std::unexpected(std::move(bits).error());
  return base::Bytes{static_cast<uint8_t>(*bits)};
}

base::Result<std::string> CidrBytesToString(base::ByteSpan value) {
  if (auto ok = ValidateSize<1>(value); !ok) return std::unexpected(std::move(ok).error());
  return fmt::format("{}", value[0]);
}

// Names and zones sit between slashes in the text form, so neither may be empty or hold one. No
// name has control characters: a newline in one would forge lines wherever it is logged.
template <const char* kWhat>
base::Result<void> ValidateName(base::ByteSpan value) {
  if (value.empty()) return std::unexpected(base::Error(fmt::format("empty {}", kWhat)));
  // Bytes from 0x80 up pass, so UTF-8 names are accepted. A newline in a DNS name gives "dns name
  // contains the control character 0x0a".
  for (uint8_t c : value) {
    if (c == '/') return std::unexpected(base::Error(fmt::format("{} contains a slash", kWhat)));
    if (c < 0x20 || c == 0x7f) {
      return std::unexpected(
          base::Error(fmt::format("{} contains the control character {:#04x}", kWhat, c)));
    }
  }
  return Ok();
}

template <const char* kWhat>
base::Result<base::Bytes> NameStringToBytes(std::string_view text) {
  // The stored value is the text itself, byte for byte, with no change of letter case.
  base::Bytes out = AsBytes(text);
  if (auto ok = ValidateName<kWhat>(out); !ok) return std::unexpected(std::move(ok).error());
  return out;
}

template <const char* kWhat>
base::Result<std::string> NameBytesToString(base::ByteSpan value) {
  // Checked again on the way out: a slash inside the bytes would read as a separator once printed.
  if (auto ok = ValidateName<kWhat>(value); !ok) return std::unexpected(std::move(ok).error());
  return AsString(value);
}

// These are named arrays because a template argument of type const char* must point to an object
// with static storage and cannot be a string literal. The text appears in the error messages.
constexpr char kZone[] = "ip6zone";
constexpr char kDnsName[] = "dns name";
constexpr char kServerName[] = "sni";

// Slashes are allowed here, unlike in names, because a path is made of them. Only an empty value
// is refused.
base::Result<void> ValidatePath(base::ByteSpan value) {
  if (value.empty()) return std::unexpected(base::Error("empty unix path"));
  return Ok();
}

base::Result<base::Bytes> PathStringToBytes(std::string_view text) {
  base::Bytes out = AsBytes(text);
  if (auto ok = ValidatePath(out); !ok) return std::unexpected(std::move(ok).error());
  return out;
}

base::Result<std::string> PathBytesToString(base::ByteSpan value) {
  if (auto ok = ValidatePath(value); !ok) return std::unexpected(std::move(ok).error());
  return AsString(value);
}

// Runs the full multihash decoder and drops the result, keeping only whether the bytes parse.
base::Result<void> ValidateMultihash(base::ByteSpan value) {
  if (auto mh = mf::DecodeMultihash(value); !mh) return std::unexpected(std::move(mh).error());
  return Ok();
}

// A peer ID: a base58btc multihash ("Qm...", "1..."), or a CID of codec libp2p-key.
base::Result<base::Bytes> P2PStringToBytes(std::string_view text) {
  base::Bytes mh;
  // Neither "Q" nor "1" is a prefix in Encoding, so these texts cannot be mistaken for multibase.
  // An identity multihash starts with a zero byte, which base58 writes as "1".
  if (text.starts_with("Qm") || text.starts_with("1")) {
    auto decoded = mf::DecodeBase58(text);
    if (!decoded) {
      return std::unexpected(base::Wrap(std::move(decoded).error(), "failed to parse p2p addr"));
    }
    mh = std::move(*decoded);
  } else {
    auto cid = mf::Cid::Decode(text);
    if (!cid)
      return std::unexpected(base::Wrap(std::move(cid).error(), "failed to parse p2p addr"));
    // A version-0 CID reports dag-pb as its codec, so one wrapped in multibase is refused here.
    if (cid->Codec() != mf::kLibp2pKeyCodec) {
      return std::unexpected(
          base::Error(fmt::format("failed to parse p2p addr: cid codec {:?} is not libp2p-key",
                                  mf::CodecName(cid->Codec()))));
    }
    mh = cid->Multihash();
  }
  // Needed above all for the base58 branch, where decoding yields arbitrary bytes; a CID has
  // already had its multihash checked.
  if (auto ok = ValidateMultihash(mh); !ok) {
    return std::unexpected(base::Wrap(std::move(ok).error(), "failed to parse p2p addr"));
  }
  return mh;
}

base::Result<std::string> P2PBytesToString(base::ByteSpan value) {
  if (auto ok = ValidateMultihash(value); !ok) return std::unexpected(std::move(ok).error());
  // The output is base58 whatever form was read, so a peer ID entered as a CID is printed
  // differently but keeps the same bytes.
  return mf::EncodeBase58(value);
}

// A certificate hash: a multibase text of a multihash; printed back in base64url.
base::Result<base::Bytes> CertHashStringToBytes(std::string_view text) {
  // Any known multibase prefix is accepted, so text that came in as base58btc leaves with the
  // base64url prefix "u".
  auto decoded = mf::MultibaseDecode(text);
  if (!decoded) return std::unexpected(base::Wrap(std::move(decoded).error(), "certhash"));
  if (auto ok = ValidateMultihash(decoded->data); !ok) {
    return std::unexpected(base::Wrap(std::move(ok).error(), "certhash"));
  }
  return std::move(decoded->data);
}

base::Result<std::string> CertHashBytesToString(base::ByteSpan value) {
  if (auto ok = ValidateMultihash(value); !ok) return std::unexpected(std::move(ok).error());
  return mf::MultibaseEncode(mf::Encoding::kBase64Url, value);
}

}  // namespace

// A const object at namespace scope is private to its source file by default; the extern
// declarations in the included header are what let other files link to these.
const Transcoder kIp4Transcoder{IpStringToBytes<AF_INET, 4>, IpBytesToString<AF_INET, 4>,
                                ValidateSize<4>};
const Transcoder kIp6Transcoder{IpStringToBytes<AF_INET6, 16>, IpBytesToString<AF_INET6, 16>,
                                ValidateSize<16>};
const Transcoder kIp6ZoneTranscoder{NameStringToBytes<kZone>, NameBytesToString<kZone>,
                                    ValidateName<kZone>};
const Transcoder kIpCidrTranscoder{CidrStringToBytes, CidrBytesToString, ValidateSize<1>};
const Transcoder kPortTranscoder{PortStringToBytes, PortBytesToString, ValidateSize<2>};
const Transcoder kDnsTranscoder{NameStringToBytes<kDnsName>, NameBytesToString<kDnsName>,
                                ValidateName<kDnsName>};
const Transcoder kUnixTranscoder{PathStringToBytes, PathBytesToString, ValidatePath};
const Transcoder kP2PTranscoder{P2PStringToBytes, P2PBytesToString, ValidateMultihash};
const Transcoder kCertHashTranscoder{CertHashStringToBytes, CertHashBytesToString,
                                     ValidateMultihash};
// Follows the same rules as the DNS names above; only the word used in errors differs.
const Transcoder kSniTranscoder{NameStringToBytes<kServerName>, NameBytesToString<kServerName>,
                                ValidateName<kServerName>};

}  // namespace p2p::multiaddr
