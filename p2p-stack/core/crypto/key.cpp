/*
 * Holds what is common to the key types: comparison, names, and the {Type, Data} protobuf record
 * that keys are serialised in. Marshalling writes the type number and the key's Raw bytes.
 * Unmarshalling decodes the record, finds the parser for its type in a table and hands it the
 * data. Supporting another key type takes an entry in both tables and a case in KeyTypeString.
 */
#include "p2p-stack/core/crypto/key.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "base/random.h"

#include "p2p-stack/core/crypto/ecdsa.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/crypto/openssl_util.h"
#include "p2p-stack/core/crypto/pb/crypto.pb.h"
#include "p2p-stack/core/crypto/rsa.h"
#include "p2p-stack/core/crypto/secp256k1.h"

namespace p2p::crypto {

std::string KeyTypeString(KeyType type) {
  switch (type) {
    case KeyType::RSA:
      return "RSA";
    case KeyType::Ed25519:
      return "Ed25519";
    case KeyType::Secp256k1:
      return "Secp256k1";
    case KeyType::ECDSA:
      return "ECDSA";
  }
  // A type read from a record can be any number, so one without a name is shown as its value, for
  // example "9".
  return fmt::format("{}", static_cast<int32_t>(type));
}

bool ConstantTimeEqual(base::ByteSpan a, base::ByteSpan b) {
  // The sizes must match before the bytes are compared, as CRYPTO_memcmp reads a.size() bytes from
  // both. The time taken hides where the contents differ, not that the lengths do.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool BasicEquals(const Key& a, const Key& b) {
  if (a.Type() != b.Type()) return false;
  auto ra = a.Raw();
  auto rb = b.Raw();
  // A key whose Raw fails is equal to nothing, not even to itself.
  return ra && rb && ConstantTimeEqual(*ra, *rb);
}

base::Result<void> SecureRandom(std::span<uint8_t> out) {
  base::SecureRandom(out);
  return {};
}

const std::map<KeyType, PubKeyUnmarshaller>& PubKeyUnmarshallers() {
  // Allocated once and not destroyed, so a lookup made while the process shuts down still finds
  // the table.
  static const auto& table = *new std::map<KeyType, PubKeyUnmarshaller>{
      {KeyType::RSA, UnmarshalRsaPublicKey},
      {KeyType::Ed25519, UnmarshalEd25519PublicKey},
      {KeyType::Secp256k1, UnmarshalSecp256k1PublicKey},
      {KeyType::ECDSA, UnmarshalECDSAPublicKey},
  };
  return table;
}

const std::map<KeyType, PrivKeyUnmarshaller>& PrivKeyUnmarshallers() {
  static const auto& table = *new std::map<KeyType, PrivKeyUnmarshaller>{
      {KeyType::RSA, UnmarshalRsaPrivateKey},
      {KeyType::Ed25519, UnmarshalEd25519PrivateKey},
      {KeyType::Secp256k1, UnmarshalSecp256k1PrivateKey},
      {KeyType::ECDSA, UnmarshalECDSAPrivateKey},
  };
  return table;
}

namespace {

// Both tables exist before main, so no thread ever races their construction.
[[maybe_unused]] const bool kTablesFilled =
    !PubKeyUnmarshallers().empty() && !PrivKeyUnmarshallers().empty();

const base::Error& kUnsupportedKeyType = *new base::Error("invalid or unsupported key type");

// Decodes a {Type, Data} record; both fields are required.
template <typename Record>
base::Result<Record> DecodeRecord(base::ByteSpan data, std::string_view name) {
  Record record;
  // The partial parse accepts a record with missing required fields, which lets the check below
  // name the missing one. When both are missing, Type is the one named.
  if (!record.ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
    return std::unexpected(base::Error(fmt::format("failed to decode {} record", name)));
  }
  if (!record.has_type() || !record.has_data()) {
    return std::unexpected(base::Error(fmt::format("{} record lacks required field {}", name,
                                                   record.has_type() ? "Data" : "Type")));
  }
  return record;
}

template <typename Record>
base::Bytes EncodeRecord(KeyType type, base::Bytes raw) {
  Record record;
  record.set_type(static_cast<int32_t>(type));
  record.set_data(std::string(raw.begin(), raw.end()));
  const std::string out = record.SerializeAsString();
  return base::Bytes(out.begin(), out.end());
}

using base::AsSpan;

}  // namespace

base::Result<::crypto::pb::PublicKey> PublicKeyToProto(const PubKey& key) {
  auto raw = key.Raw();
  if (!raw) return std::unexpected(std::move(raw).error());
  ::crypto::pb::PublicKey record;
  // The enum's number is what goes into the record and is cast straight back when reading, so
  // renumbering KeyType would make existing serialised keys unreadable.
  record.set_type(static_cast<int32_t>(key.Type()));
  record.set_data(std::string(raw->begin(), raw->end()));
  return record;
}

base::Result<base::Bytes> MarshalPublicKey(const PubKey& key) {
  auto record = PublicKeyToProto(key);
  if (!record) return std::unexpected(std::move(record).error());
  const std::string out = record->SerializeAsString();
  return base::Bytes(out.begin(), out.end());
}

base::Result<PubKeyPtr> PublicKeyFromProto(const ::crypto::pb::PublicKey* record) {
  // A null record is treated as type 0 with no data. The cast can also yield a value that is no
  // KeyType at all, which the table lookup turns into an error.
  const auto type = static_cast<KeyType>(record ? record->type() : 0);
  const auto& table = PubKeyUnmarshallers();
  auto it = table.find(type);
  if (it == table.end()) return std::unexpected(kUnsupportedKeyType);
  const base::ByteSpan raw = record ? AsSpan(record->data()) : base::ByteSpan();
  auto key = it->second(raw);
  // The serialised form is how peers present their identity.
  if (key && type == KeyType::Ed25519) {
    // The Ed25519 parser checks the length alone, so the point is checked here. This runs only
    // after a successful parse, which keeps the parser's own error for a wrong length. Calling
    // UnmarshalEd25519PublicKey directly skips this check.
    if (auto valid = CheckEd25519IdentityKey(raw); !valid) return std::unexpected(valid.error());
  }
  return key;
}

base::Result<PubKeyPtr> UnmarshalPublicKey(base::ByteSpan data) {
  auto record = DecodeRecord<::crypto::pb::PublicKey>(data, "crypto.pb.PublicKey");
  if (!record) return std::unexpected(std::move(record).error());
  // DecodeRecord has already made sure that both fields are present; PublicKeyFromProto does not
  // check that itself.
  return PublicKeyFromProto(&*record);
}

base::Result<base::Bytes> MarshalPrivateKey(const PrivKey& key) {
  auto raw = key.Raw();
  if (!raw) return std::unexpected(std::move(raw).error());
  return EncodeRecord<::crypto::pb::PrivateKey>(key.Type(), std::move(*raw));
}

base::Result<PrivKeyPtr> UnmarshalPrivateKey(base::ByteSpan data) {
  auto record = DecodeRecord<::crypto::pb::PrivateKey>(data, "crypto.pb.PrivateKey");
  if (!record) return std::unexpected(std::move(record).error());
  const auto& table = PrivKeyUnmarshallers();
  auto it = table.find(static_cast<KeyType>(record->type()));
  if (it == table.end()) return std::unexpected(kUnsupportedKeyType);
  // The span points into the local record, which lives until the parser has returned.
  return it->second(AsSpan(record->data()));
}

}  // namespace p2p::crypto
