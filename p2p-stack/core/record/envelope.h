#pragma once

#include <memory>
#include <string_view>

#include "base/buffer_pool.h"
#include "base/bytes.h"
#include "base/result.h"
#include "base/sync.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/record/record.h"

namespace p2p::record {

class Envelope;
using EnvelopePtr = std::shared_ptr<const Envelope>;

// A record, the public key that signed it and the signature over its unsigned form, bound to
// the record type's domain. Immutable once made by Seal or UnmarshalEnvelope, and shared
// between threads by reference; only the decoded record is filled in later, once.
class Envelope {
 public:
  crypto::PubKeyPtr PublicKey;
  base::Bytes PayloadType;
  base::Bytes RawPayload;

  // The wire form.
  [[nodiscard]] base::Result<base::Bytes> Marshal() const;
  // Same signer, payload type, signature and payload; a missing envelope equals none.
  [[nodiscard]] bool Equal(const Envelope* other) const;
  // The payload decoded as the record type registered for PayloadType. Decoded on the first
  // call only (concurrent first callers wait for it); every call returns the same record or the
  // same error.
  [[nodiscard]] base::Result<std::shared_ptr<const record::Record>> Record() const;
  // Fills `target` from the payload, whatever its type; PayloadType is not compared with its
  // Codec.
  [[nodiscard]] base::Result<void> TypedRecord(record::Record& target) const;

 private:
  friend base::Result<EnvelopePtr> Seal(const record::Record& rec, const crypto::PrivKey& key);
  friend base::Result<EnvelopePtr> UnmarshalEnvelope(base::ByteSpan data);
  friend base::Result<void> ValidateEnvelope(const Envelope& envelope, std::string_view domain);
  Envelope() = default;

  base::Bytes signature_;
  mutable base::Once<base::Result<std::shared_ptr<const record::Record>>> decoded_;
};

// Signs `rec` with `key` under the record's domain.
[[nodiscard]] base::Result<EnvelopePtr> Seal(const record::Record& rec, const crypto::PrivKey& key);

// Decodes an envelope, checks its signature for `domain` and decodes its record. Failures
// read "failed when unmarshalling the envelope: ...", "failed to validate envelope: ..." or
// "failed to unmarshal envelope payload: ...".
struct ConsumedEnvelope {
  EnvelopePtr envelope;
  std::shared_ptr<const record::Record> record;
};
[[nodiscard]] base::Result<ConsumedEnvelope> ConsumeEnvelope(base::ByteSpan data,
                                                             std::string_view domain);

// Decodes an envelope without checking its signature.
[[nodiscard]] base::Result<EnvelopePtr> UnmarshalEnvelope(base::ByteSpan data);

// The signature check of ConsumeEnvelope on its own.
[[nodiscard]] base::Result<void> ValidateEnvelope(const Envelope& envelope,
                                                  std::string_view domain);

// The bytes that are signed: the domain, the payload type and the payload, each after its
// length as an unsigned varint. In one pooled buffer of exactly that size.
[[nodiscard]] base::Buffer MakeUnsigned(std::string_view domain, base::ByteSpan payload_type,
                                        base::ByteSpan payload);

}  // namespace p2p::record
