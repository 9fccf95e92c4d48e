/*
 * Parses and prints content identifiers. Text is first reduced to bytes, by base58 for the "Qm"
 * form and by multibase otherwise, and FromBytes then makes every decision about version, codec
 * and multihash. Printing goes the other way, and version 0 keeps its bare form throughout.
 */
#include "p2p-stack/multiformats/cid.h"

#include <fmt/format.h>

#include "p2p-stack/multiformats/base58.h"
#include "p2p-stack/multiformats/multibase.h"
#include "p2p-stack/multiformats/multihash.h"
#include "p2p-stack/multiformats/varint.h"

namespace p2p::multiformats {
namespace {

// A version-0 CID is exactly a SHA2-256 multihash: 0x12 0x20 and 32 digest bytes.
constexpr size_t kV0Size = 34;

// The size test comes first and keeps both index reads in range.
bool IsV0(base::ByteSpan bytes) {
  return bytes.size() == kV0Size && bytes[0] == kSha2_256 && bytes[1] == 0x20;
}

}  // namespace

std::string CodecName(uint64_t codec) {
  switch (codec) {
    case kRawCodec:
      return "raw";
    case kDagPbCodec:
      return "dag-pb";
    case kDagCborCodec:
      return "dag-cbor";
    case kLibp2pKeyCodec:
      return "libp2p-key";
    default:
      return fmt::format("{:#x}", codec);
  }
}

base::Result<Cid> Cid::Decode(std::string_view text) {
  if (text.size() == 46 && text.starts_with("Qm")) {
    auto bytes = DecodeBase58(text);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    return FromBytes(*bytes);
  }
  auto decoded = MultibaseDecode(text);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return FromBytes(decoded->data);
}

base::Result<Cid> Cid::FromBytes(base::ByteSpan bytes) {
  // Must come before the varint is read: the leading 0x12 of a version-0 CID would otherwise be
  // taken for version 18 and refused.
  if (IsV0(bytes)) return Cid(0, kDagPbCodec, base::Bytes(bytes.begin(), bytes.end()));
  auto version = ReadUvarint(bytes);
  if (!version) return std::unexpected(base::Wrap(std::move(version).error(), "cid version"));
  if (version->value != 1) {
    return std::unexpected(base::Error(fmt::format("invalid cid version {}", version->value)));
  }
  bytes = bytes.subspan(version->size);
  auto codec = ReadUvarint(bytes);
  if (!codec) return std::unexpected(base::Wrap(std::move(codec).error(), "cid codec"));
  bytes = bytes.subspan(codec->size);
  // The decoder refuses bytes after the digest, so on success everything left is the multihash and
  // can be stored whole.
  if (auto mh = DecodeMultihash(bytes); !mh) {
    return std::unexpected(base::Wrap(std::move(mh).error(), "cid multihash"));
  }
  return Cid(1, codec->value, base::Bytes(bytes.begin(), bytes.end()));
}

base::Bytes Cid::Bytes() const {
  // Version 0 has no version or codec bytes; adding them would give a form that FromBytes rejects.
  if (version_ == 0) return multihash_;
  base::Bytes out;
  AppendUvarint(out, version_);
  AppendUvarint(out, codec_);
  out.insert(out.end(), multihash_.begin(), multihash_.end());
  return out;
}

std::string Cid::String() const {
  if (version_ == 0) return EncodeBase58(multihash_);
  return MultibaseEncode(Encoding::kBase32, Bytes());
}

}  // namespace p2p::multiformats
