#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"

namespace base {

// Just enough ASN.1 DER for plain records of booleans, integers and octet strings inside one
// SEQUENCE: the plaintext of QUIC address-validation tokens, the signed key in a TLS certificate.

void AppendDerBoolean(Bytes& out, bool v);
void AppendDerInteger(Bytes& out, int64_t v);
void AppendDerOctetString(Bytes& out, ByteSpan v);
// A SEQUENCE around `content`, itself a run of elements appended by the functions above.
void AppendDerSequence(Bytes& out, ByteSpan content);

// Reads DER elements one after the other from a borrowed buffer. Only the canonical encodings
// are accepted (shortest lengths and integers, booleans 0x00 and 0xff); anything else fails with
// an "asn1: ..." error and consumes nothing.
class DerReader {
 public:
  explicit DerReader(ByteSpan data) : data_(data) {}

  // A reader over the content of the SEQUENCE that comes next.
  [[nodiscard]] Result<DerReader> ReadSequence();
  [[nodiscard]] Result<bool> ReadBoolean();
  // A signed integer of at most 64 bits.
  [[nodiscard]] Result<int64_t> ReadInteger();
  // A view into the reader's buffer.
  [[nodiscard]] Result<ByteSpan> ReadOctetString();

  [[nodiscard]] size_t Remaining() const { return data_.size() - pos_; }

 private:
  // The content of the element with `tag` that comes next.
  [[nodiscard]] Result<ByteSpan> ReadElement(uint8_t tag);

  ByteSpan data_;
  size_t pos_ = 0;
};

}  // namespace base
