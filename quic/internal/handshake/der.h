#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"

namespace quic::handshake {

// Just enough ASN.1 DER for plain records of booleans, integers and octet strings inside one
// SEQUENCE: the plaintext of address-validation tokens.

void AppendDerBoolean(base::Bytes& out, bool v);
void AppendDerInteger(base::Bytes& out, int64_t v);
void AppendDerOctetString(base::Bytes& out, base::ByteSpan v);
// A SEQUENCE around `content`, itself a run of elements appended by the functions above.
void AppendDerSequence(base::Bytes& out, base::ByteSpan content);

// Reads DER elements one after the other from a borrowed buffer. Only the canonical encodings
// are accepted (shortest lengths and integers, booleans 0x00 and 0xff); anything else fails with
// an "asn1: ..." error and consumes nothing.
class DerReader {
 public:
  explicit DerReader(base::ByteSpan data) : data_(data) {}

  // A reader over the content of the SEQUENCE that comes next.
  [[nodiscard]] base::Result<DerReader> ReadSequence();
  [[nodiscard]] base::Result<bool> ReadBoolean();
  // A signed integer of at most 64 bits.
  [[nodiscard]] base::Result<int64_t> ReadInteger();
  // A view into the reader's buffer.
  [[nodiscard]] base::Result<base::ByteSpan> ReadOctetString();

  [[nodiscard]] size_t Remaining() const { return data_.size() - pos_; }

 private:
  // The content of the element with `tag` that comes next.
  [[nodiscard]] base::Result<base::ByteSpan> ReadElement(uint8_t tag);

  base::ByteSpan data_;
  size_t pos_ = 0;
};

}  // namespace quic::handshake
