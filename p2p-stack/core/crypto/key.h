#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace crypto::pb {
class PublicKey;
}  // namespace crypto::pb

namespace p2p::crypto {

// The key algorithms of node identities; also the protobuf enum of the same values.
enum class KeyType : int32_t {
  RSA = 0,
  Ed25519 = 1,
  Secp256k1 = 2,
  ECDSA = 3,
};

// "RSA", "Ed25519", ...; a value outside the enumeration prints as its decimal number.
[[nodiscard]] std::string KeyTypeString(KeyType type);

// Keys are immutable after construction and are shared by reference between any number of
// threads.
class Key {
 public:
  virtual ~Key() = default;
  [[nodiscard]] virtual bool Equals(const Key& other) const = 0;
  // The key's raw form, the Data of its protobuf record.
  [[nodiscard]] virtual base::Result<base::Bytes> Raw() const = 0;
  [[nodiscard]] virtual KeyType Type() const = 0;
};

class PubKey : public Key {
 public:
  // True when `sig` is this key's signature of `data`. An error always comes with false; a
  // signature that merely does not match is false without error, except for RSA.
  [[nodiscard]] virtual base::Result<bool> Verify(base::ByteSpan data,
                                                  base::ByteSpan sig) const = 0;
};

class PrivKey : public Key {
 public:
  [[nodiscard]] virtual std::shared_ptr<const PubKey> GetPublic() const = 0;
  [[nodiscard]] virtual base::Result<base::Bytes> Sign(base::ByteSpan data) const = 0;
};

using PubKeyPtr = std::shared_ptr<const PubKey>;
using PrivKeyPtr = std::shared_ptr<const PrivKey>;

// The equality used between keys of different concrete types: same type, both raw forms
// available, same length and same bytes, compared without early exit.
[[nodiscard]] bool BasicEquals(const Key& a, const Key& b);

// Compares equal-length byte strings without exiting early; different lengths are unequal.
[[nodiscard]] bool ConstantTimeEqual(base::ByteSpan a, base::ByteSpan b);

// Fills the span with random bytes or fails; the source of new key material.
using RandomSource = std::function<base::Result<void>(std::span<uint8_t>)>;
// The process-wide cryptographically secure source (base::SecureRandom); it never fails.
[[nodiscard]] base::Result<void> SecureRandom(std::span<uint8_t> out);

using PubKeyUnmarshaller = base::Result<PubKeyPtr> (*)(base::ByteSpan raw);
using PrivKeyUnmarshaller = base::Result<PrivKeyPtr> (*)(base::ByteSpan raw);

// The per-type raw-form unmarshallers, filled before main and read-only afterwards.
[[nodiscard]] const std::map<KeyType, PubKeyUnmarshaller>& PubKeyUnmarshallers();
[[nodiscard]] const std::map<KeyType, PrivKeyUnmarshaller>& PrivKeyUnmarshallers();

// The serialised forms: a protobuf record {Type, Data} with both fields always written. The public
// form is how a peer presents its identity: an Ed25519 key in it must pass
// CheckEd25519IdentityKey.
[[nodiscard]] base::Result<base::Bytes> MarshalPublicKey(const PubKey& key);
[[nodiscard]] base::Result<::crypto::pb::PublicKey> PublicKeyToProto(const PubKey& key);
[[nodiscard]] base::Result<PubKeyPtr> UnmarshalPublicKey(base::ByteSpan data);
// `record` may be null: it then reads as type 0 with empty data.
[[nodiscard]] base::Result<PubKeyPtr> PublicKeyFromProto(const ::crypto::pb::PublicKey* record);
// The stored form of node identities.
[[nodiscard]] base::Result<base::Bytes> MarshalPrivateKey(const PrivKey& key);
[[nodiscard]] base::Result<PrivKeyPtr> UnmarshalPrivateKey(base::ByteSpan data);

}  // namespace p2p::crypto
