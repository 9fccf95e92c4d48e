#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/endpoint.h"
#include "base/result.h"

// STUN messages as ICE connectivity checks use them: the header, the attributes a check and its
// answer carry, short-term integrity and the fingerprint. Decoding takes untrusted bytes and
// checks every length against what is there; nothing here keeps state.
namespace p2p::webrtc::ice {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
inline constexpr uint16_t kMethodBinding = 0x001;

enum class MessageClass : uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };

namespace attr {
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kUnknownAttributes = 0x000A;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kFingerprint = 0x8028;
inline constexpr uint16_t kIceControlled = 0x8029;
inline constexpr uint16_t kIceControlling = 0x802A;
}  // namespace attr

// Error codes a check can be answered with.
inline constexpr int kBadRequest = 400;
inline constexpr int kUnauthorized = 401;
inline constexpr int kUnknownAttribute = 420;
inline constexpr int kRoleConflict = 487;

using TransactionId = std::array<uint8_t, 12>;

struct Attribute {
  uint16_t type = 0;
  base::Bytes value;
  // The padding bytes as received (any value is allowed); written back as they were, zeros when
  // empty, so that a re-encoded message hashes as the original did.
  base::Bytes padding;
};

// Types 0x0000-0x7FFF must be understood by the receiver; the others may be skipped.
[[nodiscard]] constexpr bool IsComprehensionRequired(uint16_t type) { return type < 0x8000; }

struct Message {
  uint16_t method = kMethodBinding;
  MessageClass cls = MessageClass::kRequest;
  TransactionId id{};
  // In wire order, MESSAGE-INTEGRITY and FINGERPRINT included when decoded.
  std::vector<Attribute> attributes;
  // The bytes a decoded message came from, for the integrity and fingerprint checks.
  base::Bytes raw;

  [[nodiscard]] const Attribute* Find(uint16_t type) const;
  [[nodiscard]] bool Has(uint16_t type) const { return Find(type) != nullptr; }
  void Add(uint16_t type, base::ByteSpan value);
};

// True when `datagram` starts like a STUN message: at least a header, a first byte of 0 to 3
// (where DTLS starts at 20, by the demultiplexing rule of RFC 7983) and the magic cookie in
// place. Cheap enough for every datagram of a data path.
[[nodiscard]] bool LooksLikeStun(base::ByteSpan datagram);

// Parses one message: the header, then attributes until the length is used up. Fails on a cut
// header or attribute, a length that is not a multiple of 4 or exceeds the datagram, a wrong
// cookie, or an attribute after FINGERPRINT.
[[nodiscard]] base::Result<Message> Decode(base::ByteSpan datagram);

// The header and attributes of `m` (its `raw` is ignored). Integrity and fingerprint are added by
// the two functions below, which fix up the length field as they go.
[[nodiscard]] base::Bytes Encode(const Message& m);
// Appends MESSAGE-INTEGRITY: HMAC-SHA1 under `key` over the message so far, its length field
// already counting the attribute.
void AppendIntegrity(base::Bytes& encoded, std::string_view key);
// Appends FINGERPRINT (CRC-32 of the message so far XOR 0x5354554e); always the last attribute.
void AppendFingerprint(base::Bytes& encoded);

// Whether the decoded message's MESSAGE-INTEGRITY matches `key`; false when it has none.
[[nodiscard]] bool VerifyIntegrity(const Message& m, std::string_view key);
// Whether the decoded message ends in a FINGERPRINT that matches; false when it has none.
[[nodiscard]] bool VerifyFingerprint(const Message& m);

// Attribute values.
[[nodiscard]] base::Bytes XorAddress(const base::Endpoint& addr, const TransactionId& id);
[[nodiscard]] base::Result<base::Endpoint> ParseXorAddress(base::ByteSpan value,
                                                           const TransactionId& id);
[[nodiscard]] base::Bytes Uint32Value(uint32_t v);
[[nodiscard]] base::Bytes Uint64Value(uint64_t v);
[[nodiscard]] std::optional<uint64_t> ParseUint64(const Attribute* a);
// Class and number in the high bits, then the reason phrase.
[[nodiscard]] base::Bytes ErrorCodeValue(int code, std::string_view reason);
[[nodiscard]] std::optional<int> ParseErrorCode(const Attribute* a);

}  // namespace p2p::webrtc::ice
