#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace p2p::multiformats {

// Content codecs (multicodec) that this stack meets inside CIDs.
inline constexpr uint64_t kRawCodec = 0x55;
inline constexpr uint64_t kDagPbCodec = 0x70;
inline constexpr uint64_t kDagCborCodec = 0x71;
inline constexpr uint64_t kLibp2pKeyCodec = 0x72;

// The registered name of a content codec ("libp2p-key"); codes this layer does not name print
// as "0x" and their hexadecimal value.
[[nodiscard]] std::string CodecName(uint64_t codec);

// A content identifier. Version 0 is a bare SHA2-256 multihash (base58btc text "Qm..."),
// version 1 is <version><codec><multihash> and prints in base32.
class Cid {
 public:
  // Text form: a 46-character "Qm..." is version 0, anything else is multibase.
  [[nodiscard]] static base::Result<Cid> Decode(std::string_view text);
  [[nodiscard]] static base::Result<Cid> FromBytes(base::ByteSpan bytes);

  [[nodiscard]] uint64_t Version() const { return version_; }
  [[nodiscard]] uint64_t Codec() const { return codec_; }
  [[nodiscard]] const base::Bytes& Multihash() const { return multihash_; }
  [[nodiscard]] base::Bytes Bytes() const;
  [[nodiscard]] std::string String() const;

  friend bool operator==(const Cid&, const Cid&) = default;

 private:
  Cid(uint64_t version, uint64_t codec, base::Bytes multihash)
      : version_(version), codec_(codec), multihash_(std::move(multihash)) {}
  uint64_t version_;
  uint64_t codec_;
  base::Bytes multihash_;
};

}  // namespace p2p::multiformats
