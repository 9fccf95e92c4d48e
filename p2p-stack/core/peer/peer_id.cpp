/*
 * Converts peer IDs between raw multihash bytes, base58 text, CID text and JSON, and derives them
 * from keys. An ID holds just the raw bytes, and its text is encoded anew on each call. The JSON
 * and text parsers go through Decode, which checks the multihash itself on the base58 path and
 * leaves the CID path to the CID decoder. The private key functions work on the public half, so
 * both halves of a pair give the same ID.
 */
#include "p2p-stack/core/peer/peer_id.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "p2p-stack/multiformats/base58.h"
#include "p2p-stack/multiformats/multihash.h"

namespace p2p::peer {
namespace {

namespace mf = p2p::multiformats;

base::Error ParseError(const base::Error& cause) {
  return base::Errorf("failed to parse peer ID: {}", cause);
}

}  // namespace

std::string ID::String() const { return mf::EncodeBase58(Bytes()); }

std::string ID::ShortString() const {
  const std::string text = String();
  if (text.size() <= 10) return fmt::format("<peer.ID {}>", text);
  // The size test above keeps the subtraction from wrapping and the two pieces from overlapping. A
  // text starting "12D3" and ending "QAJU5SA" becomes "<peer.ID 12*AJU5SA>".
  return fmt::format("<peer.ID {}*{}>", text.substr(0, 2), text.substr(text.size() - 6));
}

std::map<std::string, std::string> ID::Loggable() const { return {{"peerID", String()}}; }

base::Result<void> ID::Validate() const {
  if (Empty()) return std::unexpected(base::Error("empty peer ID"));
  return {};
}

size_t ID::MarshalTo(std::span<uint8_t> out) const {
  const size_t n = std::min(out.size(), id_.size());
  std::copy_n(id_.begin(), n, out.begin());
  return n;
}

base::Result<void> ID::Unmarshal(base::ByteSpan data) {
  // Decoding is only a check here: what gets stored is the whole input, code and length included,
  // not the digest.
  if (auto mh = mf::DecodeMultihash(data); !mh) {
    id_.clear();
    return std::unexpected(std::move(mh).error());
  }
  *this = FromBytes(data);
  return {};
}

std::string ID::MarshalJSON() const { return nlohmann::json(String()).dump(); }

base::Result<void> ID::UnmarshalJSON(std::string_view json) {
  const auto value = nlohmann::json::parse(json, nullptr, false);
  // With exceptions turned off, malformed JSON yields a discarded value, which is no string
  // either, so this one test catches both. It returns before the assignment, so the ID keeps its
  // old value in this case.
  if (!value.is_string()) return std::unexpected(base::Error("peer ID JSON is not a string"));
  auto id = Decode(value.get<std::string>());
  *this = id.value_or(ID());
  // value_or copied from id above, so the error is still there to be moved out.
  if (!id) return std::unexpected(std::move(id).error());
  return {};
}

base::Bytes ID::MarshalText() const {
  const std::string text = String();
  return base::Bytes(text.begin(), text.end());
}

base::Result<void> ID::UnmarshalText(base::ByteSpan text) {
  auto id = Decode(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!id) return std::unexpected(std::move(id).error());
  *this = std::move(*id);
  return {};
}

bool ID::MatchesPublicKey(const crypto::PubKey& key) const {
  auto other = IDFromPublicKey(key);
  // A key that can't be serialised or hashed counts as no match.
  return other && *other == *this;
}

bool ID::MatchesPrivateKey(const crypto::PrivKey& key) const {
  return MatchesPublicKey(*key.GetPublic());
}

base::Result<crypto::PubKeyPtr> ID::ExtractPublicKey() const {
  auto mh = mf::DecodeMultihash(Bytes());
  if (!mh) return std::unexpected(std::move(mh).error());
  // A hashed ID holds only a digest, from which the key can't be recovered; the caller has to get
  // the key another way.
  if (mh->code != mf::kIdentity) {
    return std::unexpected(base::Error("public key is not embedded in peer ID"));
  }
  return crypto::UnmarshalPublicKey(mh->digest);
}

base::Result<ID> IDFromPublicKey(const crypto::PubKey& key) {
  auto serialised = crypto::MarshalPublicKey(key);
  if (!serialised) return std::unexpected(std::move(serialised).error());
  // The limit is part of the identity: moving it would give keys between the old and new sizes
  // different IDs. An Ed25519 key serialises to 36 bytes and is embedded, making a 38-byte ID; a
  // hashed key always gives 2 + 32 = 34 bytes.
  const uint64_t code = serialised->size() <= kMaxInlineKeyLength ? mf::kIdentity : mf::kSha2_256;
  auto mh = mf::MultihashSum(code, *serialised);
  if (!mh) return std::unexpected(std::move(mh).error());
  return ID::FromBytes(*mh);
}

base::Result<ID> IDFromPrivateKey(const crypto::PrivKey& key) {
  return IDFromPublicKey(*key.GetPublic());
}

base::Result<ID> Decode(std::string_view text) {
  // An identity multihash starts with a zero byte, which base58 writes as "1", and a SHA2-256 one
  // comes out as "Qm".
  if (text.starts_with("Qm") || text.starts_with("1")) {
    auto bytes = mf::DecodeBase58(text);
    if (!bytes) return std::unexpected(ParseError(bytes.error()));
    if (auto mh = mf::DecodeMultihash(*bytes); !mh) return std::unexpected(ParseError(mh.error()));
    return ID::FromBytes(*bytes);
  }
  auto cid = mf::Cid::Decode(text);
  if (!cid) return std::unexpected(ParseError(cid.error()));
  auto id = FromCid(*cid);
  if (!id) return std::unexpected(ParseError(id.error()));
  return id;
}

base::Result<ID> FromCid(const multiformats::Cid& cid) {
  if (cid.Codec() != mf::kLibp2pKeyCodec) {
    return std::unexpected(base::Error(
        fmt::format("can't convert CID of type {:?} to a peer ID", mf::CodecName(cid.Codec()))));
  }
  return ID::FromBytes(cid.Multihash());
}

std::string IDSliceString(const IDSlice& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i)
    out += fmt::format("{}{}", i ? ", " : "", ids[i].String());
  return out;
}

}  // namespace p2p::peer
