/*
 * Encodes and decodes DER elements as a tag, a length and the content. Every Append function
 * writes its first bytes through AppendHeader, and a SEQUENCE is built from the inside out because
 * its header needs the finished content's size. Every typed read goes through ReadElement, which
 * checks tag and length and advances pos_ on success alone. A reader that then rejects the content
 * puts pos_ back itself.
 */
#include "base/der.h"

#include <fmt/format.h>

namespace base {
namespace {

constexpr uint8_t kTagBoolean = 0x01;
constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagSequence = 0x30;  // universal 16, constructed

// Lengths up to 127 take one byte. Longer ones take 0x80 plus the number of length bytes, then the
// length with its high byte first: 300 is 0x012c and becomes 82 01 2c.
void AppendHeader(Bytes& out, uint8_t tag, size_t len) {
  out.push_back(tag);
  if (len < 0x80) {
    out.push_back(static_cast<uint8_t>(len));
    return;
  }
  int n = 0;
  for (size_t l = len; l > 0; l >>= 8) ++n;
  out.push_back(static_cast<uint8_t>(0x80 | n));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(len >> (8 * i)));
}

Error SyntaxError(std::string_view what) {
  return Error(fmt::format("asn1: syntax error: {}", what));
}

Error StructureError(std::string_view what) {
  return Error(fmt::format("asn1: structure error: {}", what));
}

}  // namespace

void AppendDerBoolean(Bytes& out, bool v) {
  AppendHeader(out, kTagBoolean, 1);
  out.push_back(v ? 0xff : 0x00);
}

void AppendDerInteger(Bytes& out, int64_t v) {
  // Shortest two's complement: drop leading bytes that merely repeat the sign bit.
  int n = 8;
  // For 128 the loop drops six zero bytes and stops at n = 2, because 0x80 alone would read as
  // -128; the result is 00 80. The bound n > 1 leaves one byte for 0 and -1 and keeps the shift by
  // 8 * (n - 2) from going negative.
  while (n > 1) {
    const auto top = static_cast<uint8_t>(v >> (8 * (n - 1)));
    const auto next_sign = static_cast<uint8_t>(v >> (8 * (n - 2))) & 0x80;
    if ((top == 0x00 && next_sign == 0) || (top == 0xff && next_sign != 0)) {
      --n;
    } else {
      break;
    }
  }
  AppendHeader(out, kTagInteger, n);
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void AppendDerOctetString(Bytes& out, ByteSpan v) {
  AppendHeader(out, kTagOctetString, v.size());
  AppendBytes(out, v);
}

void AppendDerSequence(Bytes& out, ByteSpan content) {
  AppendHeader(out, kTagSequence, content.size());
  AppendBytes(out, content);
}

Result<ByteSpan> DerReader::ReadElement(uint8_t tag) {
  const ByteSpan rest = data_.subspan(pos_);
  if (rest.size() < 2) return std::unexpected(SyntaxError("truncated tag or length"));
  if (rest[0] != tag) {
    return std::unexpected(
        StructureError(fmt::format("tags don't match (want {:#x}, got {:#x})", tag, rest[0])));
  }
  size_t len = rest[1];
  size_t header = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    if (n == 0) return std::unexpected(SyntaxError("indefinite length found (not DER)"));
    // Capping the count at four keeps the accumulated length within 32 bits, so the shifts below
    // lose nothing.
    if (n > sizeof(uint32_t)) return std::unexpected(StructureError("length too large"));
    if (rest.size() < 2 + n) return std::unexpected(SyntaxError("truncated tag or length"));
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | rest[2 + i];
    // A zero first byte means fewer length bytes would do (82 00 80), and a value below 0x80
    // belongs in the short form (81 05).
    if (rest[2] == 0 || len < 0x80) {
      return std::unexpected(StructureError("non-minimal length"));
    }
    header += n;
  }
  // The checks above ensure header <= rest.size(), so the subtraction cannot wrap, whereas header
  // + len could where size_t has 32 bits.
  if (rest.size() - header < len) return std::unexpected(SyntaxError("data truncated"));
  pos_ += header + len;
  return rest.subspan(header, len);
}

Result<DerReader> DerReader::ReadSequence() {
  auto content = ReadElement(kTagSequence);
  if (!content) return std::unexpected(content.error());
  // The new reader views the content in the same buffer and keeps its own position; this reader
  // already stands after the whole SEQUENCE.
  return DerReader(*content);
}

Result<bool> DerReader::ReadBoolean() {
  // ReadElement moves past the element before its content is judged, so the old position is kept
  // for the failure path.
  const size_t start = pos_;
  auto content = ReadElement(kTagBoolean);
  if (!content) return std::unexpected(content.error());
  if (content->size() != 1 || ((*content)[0] != 0x00 && (*content)[0] != 0xff)) {
    pos_ = start;
    return std::unexpected(SyntaxError("invalid boolean"));
  }
  return (*content)[0] == 0xff;
}

Result<int64_t> DerReader::ReadInteger() {
  const size_t start = pos_;
  auto content = ReadElement(kTagInteger);
  if (!content) return std::unexpected(content.error());
  const ByteSpan b = *content;
  auto fail = [&](Error err) {
    pos_ = start;
    return std::unexpected(std::move(err));
  };
  if (b.empty()) return fail(SyntaxError("empty integer"));
  if (b.size() > 1 && ((b[0] == 0x00 && !(b[1] & 0x80)) || (b[0] == 0xff && (b[1] & 0x80)))) {
    return fail(StructureError("integer not minimally-encoded"));
  }
  // Padding was refused above, so a ninth byte means the value really does not fit: 2^63 needs 00
  // 80 and seven zero bytes.
  if (b.size() > 8) return fail(StructureError("integer too large"));
  // Sign-extend from the first byte.
  uint64_t v = (b[0] & 0x80) ? ~uint64_t{0} : 0;
  // For ff 7f the all-ones start gives ...ffff and then ...ff7f, which is -129. Eight content
  // bytes push the starting value out entirely.
  for (uint8_t byte : b) v = (v << 8) | byte;
  return static_cast<int64_t>(v);
}

Result<ByteSpan> DerReader::ReadOctetString() { return ReadElement(kTagOctetString); }

}  // namespace base
