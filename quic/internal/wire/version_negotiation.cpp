/*
 * Writes and reads Version Negotiation packets: a first byte, a zero version, two connection IDs
 * with a length byte each, then 4-byte versions up to the end. Since no count is sent, the parser
 * lets the ID parser say where the list starts and takes the rest as versions.
 */
#include "quic/internal/wire/version_negotiation.h"

#include <cstdint>

#include "base/random.h"
#include "quic/internal/protocol/panic.h"
#include "quic/internal/wire/header.h"

namespace quic::wire {

namespace {

constexpr size_t kVersionLen = 4;

void AppendConnectionID(base::Bytes& b, const protocol::ArbitraryLenConnectionID& id) {
  // The length goes into one byte; a length of 256 would be cut to 0 by the cast below.
  if (id.Len() > 255) protocol::Panic("connection ID too long for Version Negotiation");
  b.push_back(static_cast<uint8_t>(id.Len()));
  base::AppendBytes(b, id.Bytes());
}

}  // namespace

base::Bytes ComposeVersionNegotiation(const protocol::ArbitraryLenConnectionID& dest,
                                      const protocol::ArbitraryLenConnectionID& src,
                                      std::span<const protocol::Version> versions) {
  const std::vector<protocol::Version> greased = protocol::GetGreasedVersions(versions);
  base::Bytes b;
  // 7 is the first byte, the 4-byte version and two length bytes.
  b.reserve(7 + static_cast<size_t>(dest.Len() + src.Len()) + kVersionLen * greased.size());
  uint8_t first = 0;
  base::SecureRandom({&first, 1});
  // Sets the top two bits and keeps six random ones: 0x15 becomes 0xd5.
  b.push_back(first | 0xc0);
  base::AppendUint32(b, 0);
  AppendConnectionID(b, dest);
  AppendConnectionID(b, src);
  for (protocol::Version v : greased) base::AppendUint32(b, static_cast<uint32_t>(v));
  return b;
}

base::Result<VersionNegotiationPacket> ParseVersionNegotiationPacket(base::ByteSpan data) {
  auto ids = ParseArbitraryLenConnectionIDs(data);
  if (!ids) return std::unexpected(std::move(ids).error());
  const base::ByteSpan list = data.subspan(ids->BytesParsed);
  if (list.empty()) {
    return std::unexpected(base::Error("Version Negotiation packet has empty version list"));
  }
  // Keeps each 4-byte read in the loop below inside the list.
  if (list.size() % kVersionLen != 0) {
    return std::unexpected(
        base::Error("Version Negotiation packet has a version list with an invalid length"));
  }
  VersionNegotiationPacket p{.Dest = std::move(ids->Dest), .Src = std::move(ids->Src)};
  p.Versions.reserve(list.size() / kVersionLen);
  for (size_t i = 0; i < list.size(); i += kVersionLen) {
    p.Versions.push_back(protocol::Version{base::LoadUint32(list.subspan(i, kVersionLen))});
  }
  return p;
}

}  // namespace quic::wire
