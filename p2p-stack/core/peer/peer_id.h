#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/result.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/multiformats/cid.h"

namespace p2p::peer {

// Serialised public keys up to this size are embedded in their ID (identity multihash); longer
// ones are hashed with SHA2-256. Ed25519 and secp256k1 keys are embedded, RSA and ECDSA hashed.
inline constexpr size_t kMaxInlineKeyLength = 42;

// A peer's identity: the multihash bytes of its serialised public key. The empty ID means no
// peer. Immutable; a plain value that is cheap to copy and safe to share between threads.
class ID {
 public:
  ID() = default;
  // The raw bytes as they are, not validated (see Unmarshal for the checked form).
  [[nodiscard]] static ID FromBytes(base::ByteSpan bytes) {
    return ID(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  [[nodiscard]] bool Empty() const { return id_.empty(); }
  [[nodiscard]] base::ByteSpan Bytes() const {
    return base::ByteSpan(reinterpret_cast<const uint8_t*>(id_.data()), id_.size());
  }

  // base58btc of the bytes, without a multibase prefix.
  [[nodiscard]] std::string String() const;
  // "<peer.ID 12*ABCDEF>": the whole text when it has at most 10 characters, else its first 2
  // and last 6.
  [[nodiscard]] std::string ShortString() const;
  // {"peerID": text} for structured logs.
  [[nodiscard]] std::map<std::string, std::string> Loggable() const;
  // "empty peer ID" for the empty ID.
  [[nodiscard]] base::Result<void> Validate() const;
  [[nodiscard]] size_t Size() const { return id_.size(); }

  [[nodiscard]] base::Bytes Marshal() const { return base::Bytes(Bytes().begin(), Bytes().end()); }
  [[nodiscard]] base::Bytes MarshalBinary() const { return Marshal(); }
  // Copies as many bytes as fit into `out` and returns that count.
  size_t MarshalTo(std::span<uint8_t> out) const;
  // Takes `data` after checking it is one multihash; on failure the ID becomes empty.
  [[nodiscard]] base::Result<void> Unmarshal(base::ByteSpan data);
  [[nodiscard]] base::Result<void> UnmarshalBinary(base::ByteSpan data) { return Unmarshal(data); }

  // The text form as a JSON string.
  [[nodiscard]] std::string MarshalJSON() const;
  // A JSON string, then Decode; the ID becomes Decode's result, empty when decoding fails.
  [[nodiscard]] base::Result<void> UnmarshalJSON(std::string_view json);
  [[nodiscard]] base::Bytes MarshalText() const;
  // Decode of the text; on failure the ID keeps its value.
  [[nodiscard]] base::Result<void> UnmarshalText(base::ByteSpan text);

  [[nodiscard]] bool MatchesPublicKey(const crypto::PubKey& key) const;
  [[nodiscard]] bool MatchesPrivateKey(const crypto::PrivKey& key) const;
  // The key embedded in an identity-multihash ID.
  [[nodiscard]] base::Result<crypto::PubKeyPtr> ExtractPublicKey() const;

  friend bool operator==(const ID&, const ID&) = default;
  // Byte-wise, a shorter prefix first.
  friend std::strong_ordering operator<=>(const ID&, const ID&) = default;

 private:
  explicit ID(std::string bytes) : id_(std::move(bytes)) {}
  std::string id_;

  friend struct std::hash<ID>;
};

[[nodiscard]] base::Result<ID> IDFromPublicKey(const crypto::PubKey& key);
[[nodiscard]] base::Result<ID> IDFromPrivateKey(const crypto::PrivKey& key);

// A text beginning "Qm" or "1" is a base58btc multihash; anything else is read as a CID.
// Failures read "failed to parse peer ID: <reason>".
[[nodiscard]] base::Result<ID> Decode(std::string_view text);
// The multihash of a CID of codec libp2p-key.
[[nodiscard]] base::Result<ID> FromCid(const multiformats::Cid& cid);

// A list of IDs; std::sort orders it by the raw bytes.
using IDSlice = std::vector<ID>;
// The texts joined with ", ".
[[nodiscard]] std::string IDSliceString(const IDSlice& ids);

inline std::ostream& operator<<(std::ostream& os, const ID& id) { return os << id.String(); }

}  // namespace p2p::peer

template <>
struct std::hash<p2p::peer::ID> {
  size_t operator()(const p2p::peer::ID& id) const noexcept {
    return std::hash<std::string>()(id.id_);
  }
};

template <>
struct fmt::formatter<p2p::peer::ID> : fmt::formatter<std::string_view> {
  auto format(const p2p::peer::ID& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.String(), ctx);
  }
};
