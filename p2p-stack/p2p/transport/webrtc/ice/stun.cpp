/*
 * Turns STUN messages into bytes and back, and signs and verifies them. Decode checks the lengths,
 * copies the attributes and keeps the raw bytes, which the two Verify functions hash instead of
 * encoding the message again. Outgoing messages go through Encode, then AppendIntegrity, then
 * AppendFingerprint, in that order, because each hashes the bytes before it with a length field
 * that already counts its own attribute. The remaining functions convert single attribute values.
 * Numbers are in network byte order.
 */
#include "p2p-stack/p2p/transport/webrtc/ice/stun.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"

namespace p2p::webrtc::ice {
namespace {

constexpr size_t kAttributeHeader = 4;
constexpr size_t kIntegritySize = 20;
constexpr uint32_t kFingerprintXor = 0x5354554e;

// Interleaves the class with the method: class bit 0 lands on bit 4 and class bit 1 on bit 8, with
// the method's bits spread around them. Method 1 gives 0x0001 as a request, 0x0101 as a success
// and 0x0111 as an error.
uint16_t EncodeType(uint16_t method, MessageClass cls) {
  const auto c = static_cast<uint16_t>(cls);
  return static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                               ((method & 0x0F80) << 2) | ((c & 1) << 4) | ((c & 2) << 7));
}

// Rounds up to a multiple of 4: 5 becomes 8, while 0 and 4 stay as they are.
size_t Padded(size_t n) { return (n + 3) & ~size_t{3}; }

// The length field counts what follows the 20-byte header. The buffer must already hold the
// header's first 4 bytes.
void SetLength(base::Bytes& encoded, size_t body) {
  encoded[2] = static_cast<uint8_t>(body >> 8);
  encoded[3] = static_cast<uint8_t>(body);
}

uint16_t LoadUint16(base::ByteSpan p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t LoadUint32(base::ByteSpan p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// SHA-1 yields 20 bytes, which is the size of the array, so the reported length isn't needed.
std::array<uint8_t, 20> Hmac(base::ByteSpan data, std::string_view key) {
  std::array<uint8_t, 20> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(),
       &len);
  return mac;
}

uint32_t Crc(base::ByteSpan data) {
  return static_cast<uint32_t>(::crc32(0L, data.data(), static_cast<uInt>(data.size()))) ^
         kFingerprintXor;
}

// The 16 bytes XORed with an address: the cookie, then the transaction ID.
std::array<uint8_t, 16> XorPad(const TransactionId& id) {
  // The cookie's bytes in network order, as in kMagicCookie; the 12 ID bytes fill the rest.
  std::array<uint8_t, 16> pad{0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), pad.begin() + 4);
  return pad;
}

base::Error Malformed(std::string text) { return base::Error("malformed STUN message: " + text); }

}  // namespace

// Returns the first match when a type occurs twice. The pointer goes into `attributes`, so a later
// Add may invalidate it.
const Attribute* Message::Find(uint16_t type) const {
  auto it = std::find_if(attributes.begin(), attributes.end(),
                         [type](const Attribute& a) { return a.type == type; });
  return it == attributes.end() ? nullptr : &*it;
}

// Copies the value and leaves the padding empty, which Encode writes as zeros.
void Message::Add(uint16_t type, base::ByteSpan value) {
  attributes.push_back(
      Attribute{.type = type, .value = base::Bytes(value.begin(), value.end()), .padding = {}});
}

bool LooksLikeStun(base::ByteSpan datagram) {
  // The size is tested first, so the reads of byte 0 and of the cookie at offset 4 stay inside the
  // datagram.
  return datagram.size() >= kHeaderSize && datagram[0] <= 3 &&
         LoadUint32(datagram.subspan(4)) == kMagicCookie;
}

base::Result<Message> Decode(base::ByteSpan datagram) {
  if (datagram.size() < kHeaderSize) {
    return std::unexpected(
        Malformed(fmt::format("{} bytes, shorter than a header", datagram.size())));
  }
  const uint16_t type = LoadUint16(datagram);
  if ((type & 0xC000) != 0) return std::unexpected(Malformed("top bits of the type set"));
  if (LoadUint32(datagram.subspan(4)) != kMagicCookie) {
    return std::unexpected(Malformed("no magic cookie"));
  }
  const size_t length = LoadUint16(datagram.subspan(2));
  if (length % 4 != 0) {
    return std::unexpected(Malformed(fmt::format("length {} not a multiple of 4", length)));
  }
  // A datagram may be longer than its message; the surplus is ignored and left out of `raw`.
  // Without this test the subspan for the body could run past the end.
  if (kHeaderSize + length > datagram.size()) {
    return std::unexpected(Malformed(fmt::format("length {} exceeds the {} bytes after the header",
                                                 length, datagram.size() - kHeaderSize)));
  }
  Message m;
  // Undoes EncodeType: 0x0101 gives method 1 and class 2, a success.
  m.method =
      static_cast<uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
  m.cls = static_cast<MessageClass>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::copy_n(datagram.begin() + 8, m.id.size(), m.id.begin());
  const base::ByteSpan body = datagram.subspan(kHeaderSize, length);
  bool after_integrity = false;
  bool fingerprint_seen = false;
  size_t pos = 0;
  while (pos < body.size()) {
    if (fingerprint_seen) return std::unexpected(Malformed("attribute after FINGERPRINT"));
    if (body.size() - pos < kAttributeHeader) {
      return std::unexpected(Malformed(fmt::format("attribute header cut at offset {}", pos)));
    }
    const uint16_t attr_type = LoadUint16(body.subspan(pos));
    const size_t attr_len = LoadUint16(body.subspan(pos + 2));
    // Can't wrap around, since the test above left at least 4 bytes for the attribute header.
    const size_t room = body.size() - pos - kAttributeHeader;
    // Compares the padded size, because the padding is read too: a 5-byte value needs 8 bytes of
    // room.
    if (Padded(attr_len) > room) {
      return std::unexpected(Malformed(fmt::format(
          "attribute 0x{:04x} of {} bytes exceeds the {} left", attr_type, attr_len, room)));
    }
    const base::ByteSpan value = body.subspan(pos + kAttributeHeader, attr_len);
    const base::ByteSpan padding =
        body.subspan(pos + kAttributeHeader + attr_len, Padded(attr_len) - attr_len);
    if (attr_type == attr::kMessageIntegrity && attr_len != kIntegritySize) {
      return std::unexpected(Malformed(fmt::format("MESSAGE-INTEGRITY of {} bytes", attr_len)));
    }
    if (attr_type == attr::kFingerprint) {
      if (attr_len != 4) {
        return std::unexpected(Malformed(fmt::format("FINGERPRINT of {} bytes", attr_len)));
      }
      fingerprint_seen = true;
    }
    // Whatever follows the integrity but the fingerprint is not covered by it, hence ignored.
    if (!after_integrity || attr_type == attr::kFingerprint) {
      m.attributes.push_back(Attribute{.type = attr_type,
                                       .value = base::Bytes(value.begin(), value.end()),
                                       .padding = base::Bytes(padding.begin(), padding.end())});
    }
    // Set after the attribute is stored, so the first MESSAGE-INTEGRITY is kept and a second one
    // is dropped like other unsigned attributes.
    if (attr_type == attr::kMessageIntegrity) after_integrity = true;
    pos += kAttributeHeader + Padded(attr_len);
  }
  // Keeps dropped attributes as well, since the fingerprint covers them.
  m.raw.assign(datagram.begin(), datagram.begin() + static_cast<ptrdiff_t>(kHeaderSize + length));
  return m;
}

base::Bytes Encode(const Message& m) {
  base::Bytes out;
  base::AppendUint16(out, EncodeType(m.method, m.cls));
  // A placeholder; the length is known once the attributes are written.
  base::AppendUint16(out, 0);
  base::AppendUint32(out, kMagicCookie);
  base::AppendBytes(out, m.id);
  for (const Attribute& a : m.attributes) {
    base::AppendUint16(out, a.type);
    // The attribute's length excludes its padding: a 5-byte value is recorded as 5 and followed by
    // 3 padding bytes.
    base::AppendUint16(out, static_cast<uint16_t>(a.value.size()));
    base::AppendBytes(out, a.value);
    const size_t pad = Padded(a.value.size()) - a.value.size();
    for (size_t i = 0; i < pad; ++i) out.push_back(i < a.padding.size() ? a.padding[i] : 0);
  }
  SetLength(out, out.size() - kHeaderSize);
  return out;
}

void AppendIntegrity(base::Bytes& encoded, std::string_view key) {
  // The length must be raised before hashing, as the receiver hashes it in that form. A 60-byte
  // message gets 40 + 24 = 64.
  SetLength(encoded, encoded.size() - kHeaderSize + kAttributeHeader + kIntegritySize);
  const auto mac = Hmac(encoded, key);
  base::AppendUint16(encoded, attr::kMessageIntegrity);
  base::AppendUint16(encoded, kIntegritySize);
  base::AppendBytes(encoded, mac);
}

void AppendFingerprint(base::Bytes& encoded) {
  // Continuing that example, the signed message has 84 bytes and its length becomes 64 + 8 = 72.
  // Adding the integrity after this would leave an attribute behind FINGERPRINT, which Decode
  // refuses.
  SetLength(encoded, encoded.size() - kHeaderSize + kAttributeHeader + 4);
  const uint32_t crc = Crc(encoded);
  base::AppendUint16(encoded, attr::kFingerprint);
  base::AppendUint16(encoded, 4);
  base::AppendUint32(encoded, crc);
}

namespace {

// Where the attribute of `type` starts in the decoded message's raw bytes.
std::optional<size_t> OffsetOf(const Message& m, uint16_t type) {
  size_t pos = kHeaderSize;
  for (const Attribute& a : m.attributes) {
    if (a.type == type) return pos;
    pos += kAttributeHeader + Padded(a.value.size());
  }
  return std::nullopt;
}

}  // namespace

bool VerifyIntegrity(const Message& m, std::string_view key) {
  const auto offset = OffsetOf(m, attr::kMessageIntegrity);
  // The size test also turns down a message built by hand, whose `raw` is empty.
  if (!offset || *offset + kAttributeHeader + kIntegritySize > m.raw.size()) return false;
  base::Bytes covered(m.raw.begin(), m.raw.begin() + static_cast<ptrdiff_t>(*offset));
  // Restores the length the sender hashed, before FINGERPRINT was added: with the attribute at
  // offset 60, the 72 in the header becomes 64 in the copy.
  SetLength(covered, *offset - kHeaderSize + kAttributeHeader + kIntegritySize);
  const auto mac = Hmac(covered, key);
  // The comparison takes the same time wherever the bytes differ, so timing doesn't tell how much
  // of a guess was right.
  return CRYPTO_memcmp(mac.data(), m.raw.data() + *offset + kAttributeHeader, mac.size()) == 0;
}

bool VerifyFingerprint(const Message& m) {
  if (m.attributes.empty() || m.attributes.back().type != attr::kFingerprint) return false;
  // Counted back from the end of `raw`, since attributes dropped after the integrity would upset a
  // sum from the front. The length field is hashed as received, because it already includes the
  // fingerprint.
  const size_t offset = m.raw.size() - kAttributeHeader - 4;
  return Crc(base::ByteSpan(m.raw).first(offset)) == LoadUint32(m.attributes.back().value);
}

base::Bytes XorAddress(const base::Endpoint& addr, const TransactionId& id) {
  const auto pad = XorPad(id);
  base::Bytes out;
  base::AppendUint8(out, 0);
  base::AppendUint8(out, addr.Family() == AF_INET6 ? 0x02 : 0x01);
  // The port is XORed with the cookie's upper half, 0x2112: 3478 (0x0D96) becomes 0x2C84.
  base::AppendUint16(out, static_cast<uint16_t>(addr.Port() ^ (kMagicCookie >> 16)));
  const auto ip = addr.IPBytes();
  for (size_t i = 0; i < ip.size(); ++i) out.push_back(ip[i] ^ pad[i]);
  return out;
}

base::Result<base::Endpoint> ParseXorAddress(base::ByteSpan value, const TransactionId& id) {
  if (value.size() < 4) return std::unexpected(base::Error("XOR-MAPPED-ADDRESS cut short"));
  // Zero marks an unknown family. The size must then match exactly: 8 bytes for IPv4, 20 for IPv6.
  const size_t ip_len = value[1] == 0x01 ? 4 : value[1] == 0x02 ? 16 : 0;
  if (ip_len == 0) {
    return std::unexpected(base::Error(fmt::format("XOR-MAPPED-ADDRESS family {}", value[1])));
  }
  if (value.size() != 4 + ip_len) {
    return std::unexpected(
        base::Error(fmt::format("XOR-MAPPED-ADDRESS of {} bytes", value.size())));
  }
  const auto pad = XorPad(id);
  std::array<uint8_t, 16> ip{};
  for (size_t i = 0; i < ip_len; ++i) ip[i] = value[4 + i] ^ pad[i];
  const auto port = static_cast<uint16_t>(LoadUint16(value.subspan(2)) ^ (kMagicCookie >> 16));
  auto addr = base::Endpoint::FromBytes(std::span(ip).first(ip_len), port);
  if (!addr) return std::unexpected(base::Error("XOR-MAPPED-ADDRESS unusable"));
  return *addr;
}

base::Bytes Uint32Value(uint32_t v) {
  base::Bytes out;
  base::AppendUint32(out, v);
  return out;
}

base::Bytes Uint64Value(uint64_t v) {
  base::Bytes out;
  base::AppendUint64(out, v);
  return out;
}

// Accepts null, so the result of Find can be passed straight in; a missing attribute and one of
// the wrong size both give nullopt.
std::optional<uint64_t> ParseUint64(const Attribute* a) {
  if (a == nullptr || a->value.size() != 8) return std::nullopt;
  return (uint64_t{LoadUint32(a->value)} << 32) | LoadUint32(base::ByteSpan(a->value).subspan(4));
}

base::Bytes ErrorCodeValue(int code, std::string_view reason) {
  // The hundreds and the rest go into separate bytes: 420 is stored as 4 and 20.
  base::Bytes out = {0, 0, static_cast<uint8_t>(code / 100), static_cast<uint8_t>(code % 100)};
  base::AppendBytes(out, base::AsSpan(reason));
  return out;
}

std::optional<int> ParseErrorCode(const Attribute* a) {
  if (a == nullptr || a->value.size() < 4) return std::nullopt;
  // The class is the low 3 bits of its byte, and the bits above are masked off. Stored 4 and 20
  // give 4 * 100 + 20 = 420.
  return (a->value[2] & 0x07) * 100 + a->value[3];
}

}  // namespace p2p::webrtc::ice
