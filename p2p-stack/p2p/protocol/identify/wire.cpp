/*
 * Moves identify messages over a stream as length-prefixed protobuf parts. The reader takes a
 * length, then a body, and merges it, until ReadPartLength finds the stream ended between parts;
 * the writer sends one part or splits off the signed record. The first error ends either call, and
 * a reader's partly merged message is dropped.
 */
#include "p2p-stack/p2p/protocol/identify/wire.h"

#include <array>
#include <string>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/full_io.h"
#include "p2p-stack/multiformats/varint.h"

namespace p2p::identify {
namespace {

// One part's length, a byte at a time so that nothing after it is consumed. None at the end of
// the stream before its first byte.
base::Result<std::optional<size_t>> ReadPartLength(network::MuxedStream& s) {
  uint64_t value = 0;
  for (size_t i = 0; i < multiformats::kMaxVarintLen; ++i) {
    std::array<uint8_t, 1> b{};
    if (auto r = base::ReadFull(s, b); !r) {
      if (i == 0 && r.error().Is(base::kEOF)) return std::nullopt;
      return std::unexpected(r.error());
    }
    // Seven bits a byte, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    value |= static_cast<uint64_t>(b[0] & 0x7f) << (7 * i);
    if ((b[0] & 0x80) == 0) return static_cast<size_t>(value);
    // Checked only while more bytes follow; a last byte may still return a length over the limit,
    // which ReadIdentifyMsg refuses before allocating.
    if (value > kMaxMessageSize) break;
  }
  return std::unexpected(
      base::Error(fmt::format("identify message part exceeds {} bytes", kMaxMessageSize)));
}

base::Result<void> WritePart(network::MuxedStream& s, const ::identify::pb::Identify& part) {
  const std::string body = part.SerializeAsString();
  base::Bytes out;
  multiformats::AppendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return base::WriteFull(s, out);
}

}  // namespace

base::Result<::identify::pb::Identify> ReadIdentifyMsg(network::MuxedStream& s) {
  ::identify::pb::Identify msg;
  // One round more than kMaxParts: after nine parts the tenth round may only find the end of the
  // stream.
  for (int i = 0; i <= kMaxParts; ++i) {
    auto len = ReadPartLength(s);
    if (!len) return std::unexpected(len.error());
    if (!*len) return msg;
    if (i == kMaxParts) return std::unexpected(base::Error("too many parts"));
    if (**len > kMaxMessageSize) {
      return std::unexpected(base::Error(fmt::format(
          "identify message part of {} bytes exceeds {} bytes", **len, kMaxMessageSize)));
    }
    std::string body(**len, '\0');
    if (auto r = base::ReadFull(s, std::span(reinterpret_cast<uint8_t*>(body.data()), body.size()));
        !r) {
      return std::unexpected(r.error());
    }
    ::identify::pb::Identify part;
    if (!part.ParseFromString(body)) {
      return std::unexpected(base::Error("identify message part does not decode"));
    }
    msg.MergeFrom(part);
  }
  return msg;  // not reached: the last round returns
}

base::Result<void> writeChunkedIdentifyMsg(network::MuxedStream& s,
                                           const ::identify::pb::Identify& msg) {
  // A message of exactly kLegacyIDSize bytes still goes whole, as does a larger one without a
  // record.
  if (!msg.has_signedpeerrecord() || msg.ByteSizeLong() <= kLegacyIDSize) return WritePart(s, msg);
  ::identify::pb::Identify rest = msg;
  rest.clear_signedpeerrecord();
  if (auto r = WritePart(s, rest); !r) return r;
  ::identify::pb::Identify record;
  record.set_signedpeerrecord(msg.signedpeerrecord());
  return WritePart(s, record);
}

}  // namespace p2p::identify
