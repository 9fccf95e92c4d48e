/*
 * Signs records into envelopes, moves envelopes to and from protobuf, and opens them again. Seal
 * and ValidateEnvelope both build the signed bytes through MakeUnsigned, so a change to that
 * layout invalidates signatures already made. ConsumeEnvelope runs in a fixed order: decode the
 * wire form, verify the signature for the caller's domain, and only then decode the payload
 * through the record registry. The decoded record is cached inside the envelope, while TypedRecord
 * bypasses both cache and registry.
 */
#include "p2p-stack/core/record/envelope.h"

#include <algorithm>
#include <span>
#include <string>

#include <fmt/format.h>

#include "p2p-stack/core/crypto/handle_panic.h"
#include "p2p-stack/core/crypto/pb/crypto.pb.h"
#include "p2p-stack/core/record/pb/envelope.pb.h"
#include "p2p-stack/multiformats/varint.h"

namespace p2p::record {
namespace {

namespace mf = p2p::multiformats;

using base::AsSpan;
using base::AsString;

// Writes `item` with its varint length at the front of `out`; returns the space after it.
std::span<uint8_t> PutItem(std::span<uint8_t> out, base::ByteSpan item) {
  // PutUvarint's return value is the number of length bytes written, so the item starts right
  // behind its prefix; the caller must have sized `out` for both.
  out = out.subspan(mf::PutUvarint(out, item.size()));
  std::ranges::copy(item, out.begin());
  return out.subspan(item.size());
}

}  // namespace

base::Buffer MakeUnsigned(std::string_view domain, base::ByteSpan payload_type,
                          base::ByteSpan payload) {
  const base::ByteSpan domain_bytes = AsSpan(domain);
  // With an 18-byte domain, a 2-byte type and a 200-byte payload this is 1+18 + 1+2 + 2+200 = 224,
  // the last prefix taking two bytes because 200 exceeds the 127 that fit in one.
  const size_t total = mf::UvarintSize(domain_bytes.size()) + domain_bytes.size() +
                       mf::UvarintSize(payload_type.size()) + payload_type.size() +
                       mf::UvarintSize(payload.size()) + payload.size();
  base::Buffer buf = base::SharedBufferPool().Get(total);
  std::span<uint8_t> out = buf.Data();
  out = PutItem(out, domain_bytes);
  out = PutItem(out, payload_type);
  PutItem(out, payload);
  return buf;
}

// Marshals first, so a record that cannot marshal reports that even if its domain is empty too.
// The domain goes into the signature but not into the envelope, so whoever opens it must supply
// the same string.
base::Result<EnvelopePtr> Seal(const record::Record& rec, const crypto::PrivKey& key) {
  auto payload = rec.MarshalRecord();
  if (!payload) {
    return std::unexpected(
        base::Error(fmt::format("error marshaling record: {}", payload.error().Message())));
  }
  const std::string domain = rec.Domain();
  base::Bytes payload_type = rec.Codec();
  if (domain.empty()) return std::unexpected(base::Error("envelope domain must not be empty"));
  if (payload_type.empty()) return std::unexpected(base::Error("payloadType must not be empty"));

  base::Buffer unsigned_form = MakeUnsigned(domain, payload_type, *payload);
  auto sig = key.Sign(unsigned_form.Data());
  if (!sig) return std::unexpected(std::move(sig).error());

  // The constructor is private and make_shared could not reach it, so this friend function calls
  // new directly.
  std::shared_ptr<Envelope> envelope(new Envelope());
  envelope->PublicKey = key.GetPublic();
  envelope->PayloadType = std::move(payload_type);
  // The payload may be moved now because the signed buffer held its own copy.
  envelope->RawPayload = std::move(*payload);
  envelope->signature_ = std::move(*sig);
  return envelope;
}

base::Result<void> ValidateEnvelope(const Envelope& envelope, std::string_view domain) {
  base::Buffer unsigned_form = MakeUnsigned(domain, envelope.PayloadType, envelope.RawPayload);
  auto valid = envelope.PublicKey->Verify(unsigned_form.Data(), envelope.signature_);
  if (!valid)
    return std::unexpected(base::Errorf("failed while verifying signature: {}", valid.error()));
  // Verification that ran and said no is kept apart from verification that returned an error,
  // handled just above. A wrong domain and altered bytes look alike here, since both only change
  // what is being verified.
  if (!*valid) return std::unexpected(base::Error("invalid signature or incorrect domain"));
  return {};
}

base::Result<EnvelopePtr> UnmarshalEnvelope(base::ByteSpan data) {
  ::record::pb::Envelope wire;
  // Partial: a key record that lacks a field reads as its defaults and is refused by the key
  // parser with its own clear error.
  if (!wire.ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
    return std::unexpected(base::Error("failed to decode record.pb.Envelope"));
  }
  auto key = crypto::PublicKeyFromProto(wire.has_public_key() ? &wire.public_key() : nullptr);
  if (!key) return std::unexpected(std::move(key).error());
  std::shared_ptr<Envelope> envelope(new Envelope());
  envelope->PublicKey = std::move(*key);
  envelope->PayloadType = base::Bytes(wire.payload_type().begin(), wire.payload_type().end());
  envelope->RawPayload = base::Bytes(wire.payload().begin(), wire.payload().end());
  envelope->signature_ = base::Bytes(wire.signature().begin(), wire.signature().end());
  return envelope;
}

base::Result<ConsumedEnvelope> ConsumeEnvelope(base::ByteSpan data, std::string_view domain) {
  auto envelope = UnmarshalEnvelope(data);
  if (!envelope) {
    return std::unexpected(
        base::Errorf("failed when unmarshalling the envelope: {}", envelope.error()));
  }
  // The signature is checked before Record() so that no record type parses a payload whose signer
  // is unproven.
  if (auto valid = ValidateEnvelope(**envelope, domain); !valid) {
    return std::unexpected(base::Errorf("failed to validate envelope: {}", valid.error()));
  }
  auto rec = (*envelope)->Record();
  if (!rec) {
    return std::unexpected(base::Errorf("failed to unmarshal envelope payload: {}", rec.error()));
  }
  return ConsumedEnvelope{std::move(*envelope), std::move(*rec)};
}

base::Result<base::Bytes> Envelope::Marshal() const {
  return crypto::Guarded("libp2p envelope marshal", [&]() -> base::Result<base::Bytes> {
    auto key = crypto::PublicKeyToProto(*PublicKey);
    if (!key) return std::unexpected(std::move(key).error());
    ::record::pb::Envelope wire;
    *wire.mutable_public_key() = std::move(*key);
    wire.set_payload_type(AsString(PayloadType));
    wire.set_payload(AsString(RawPayload));
    wire.set_signature(AsString(signature_));
    const std::string out = wire.SerializeAsString();
    const base::ByteSpan bytes = AsSpan(out);
    return base::Bytes(bytes.begin(), bytes.end());
  });
}

// The lazily decoded record is left out, so an envelope whose payload was already read still
// equals one whose payload was not.
bool Envelope::Equal(const Envelope* other) const {
  if (other == nullptr) return false;
  return PublicKey->Equals(*other->PublicKey) && PayloadType == other->PayloadType &&
         signature_ == other->signature_ && RawPayload == other->RawPayload;
}

base::Result<std::shared_ptr<const record::Record>> Envelope::Record() const {
  return decoded_.Do([&]() -> base::Result<std::shared_ptr<const record::Record>> {
    return crypto::Guarded("libp2p envelope record unmarshal",
                           [&]() -> base::Result<std::shared_ptr<const record::Record>> {
                             auto blank = BlankRecordForPayloadType(PayloadType);
                             if (!blank) return std::unexpected(std::move(blank).error());
                             if (auto filled = (*blank)->UnmarshalRecord(RawPayload); !filled) {
                               return std::unexpected(std::move(filled).error());
                             }
                             // The blank is filled while still uniquely owned, and becomes const
                             // when it is shared.
                             return std::shared_ptr<const record::Record>(std::move(*blank));
                           });
  });
}

base::Result<void> Envelope::TypedRecord(record::Record& target) const {
  return target.UnmarshalRecord(RawPayload);
}

}  // namespace p2p::record
