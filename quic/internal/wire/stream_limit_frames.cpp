/*
 * Encodes and decodes the two QUIC frames that carry a single stream count. Append writes the
 * type, chosen by stream kind, and then the count, both as variable-length integers. The parsers
 * are handed the type by their caller, so the reader must already stand at the count. Both go
 * through ReadStreamCount, which checks the limit and takes the kind from the type.
 */
#include "quic/internal/wire/stream_limit_frames.h"

#include <utility>

#include <fmt/format.h>

#include "quic/internal/protocol/params.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {
namespace {

// In each pair the uni type is the bidi type plus one, which lets ReadStreamCount test a single
// bit.
constexpr uint64_t kTypeMaxStreamsBidi = 0x12;
constexpr uint64_t kTypeMaxStreamsUni = 0x13;
constexpr uint64_t kTypeStreamsBlockedBidi = 0x16;
constexpr uint64_t kTypeStreamsBlockedUni = 0x17;

const char* KindText(protocol::StreamType type) {
  return type == protocol::StreamType::kUni ? "uni" : "bidi";
}

// The stream count of either frame; the low bit of its type tells the kind.
base::Result<std::pair<protocol::StreamType, protocol::StreamNum>> ReadStreamCount(FrameReader& r,
                                                                                   uint64_t type) {
  auto count = r.ReadVarInt();
  if (!count) return std::unexpected(count.error());
  // A varint can reach 2^62 - 1, so the encoding alone does not keep the count in range. A count
  // equal to the maximum still passes.
  if (*count > static_cast<uint64_t>(protocol::kMaxStreamCount)) {
    return std::unexpected(base::Error(fmt::format("{} exceeds the maximum stream count", *count)));
  }
  // 0x13 & 1 is 1, so uni; 0x16 & 1 is 0, so bidi.
  const protocol::StreamType kind =
      (type & 1) != 0 ? protocol::StreamType::kUni : protocol::StreamType::kBidi;
  return std::pair{kind, protocol::StreamNum{static_cast<int64_t>(*count)}};
}

}  // namespace

base::Result<void> MaxStreamsFrame::Append(base::Bytes& b, protocol::Version) const {
  quicvarint::Append(
      b, Type == protocol::StreamType::kBidi ? kTypeMaxStreamsBidi : kTypeMaxStreamsUni);
  quicvarint::Append(b, static_cast<uint64_t>(MaxStreamNum.value));
  return {};
}

protocol::ByteCount MaxStreamsFrame::Length(protocol::Version) const {
  // The 1 is the frame type: both types are below 64 and so fit a one-byte varint. The sum has to
  // equal what Append writes.
  return 1 + quicvarint::Len(static_cast<uint64_t>(MaxStreamNum.value));
}

std::string MaxStreamsFrame::String() const {
  return fmt::format("&wire.MaxStreamsFrame{{Type: {}, MaxStreamNum: {}}}", KindText(Type),
                     MaxStreamNum);
}

base::Result<void> StreamsBlockedFrame::Append(base::Bytes& b, protocol::Version) const {
  quicvarint::Append(
      b, Type == protocol::StreamType::kBidi ? kTypeStreamsBlockedBidi : kTypeStreamsBlockedUni);
  quicvarint::Append(b, static_cast<uint64_t>(StreamLimit.value));
  return {};
}

protocol::ByteCount StreamsBlockedFrame::Length(protocol::Version) const {
  // One byte of type again, as 0x16 and 0x17 are below 64 too.
  return 1 + quicvarint::Len(static_cast<uint64_t>(StreamLimit.value));
}

std::string StreamsBlockedFrame::String() const {
  return fmt::format("&wire.StreamsBlockedFrame{{Type: {}, MaxStreams: {}}}", KindText(Type),
                     StreamLimit);
}

base::Result<MaxStreamsFrame> ParseMaxStreamsFrame(FrameReader& r, uint64_t type) {
  auto count = ReadStreamCount(r, type);
  if (!count) return std::unexpected(count.error());
  MaxStreamsFrame frame;
  frame.Type = count->first;
  frame.MaxStreamNum = count->second;
  return frame;
}

base::Result<StreamsBlockedFrame> ParseStreamsBlockedFrame(FrameReader& r, uint64_t type) {
  auto count = ReadStreamCount(r, type);
  if (!count) return std::unexpected(count.error());
  StreamsBlockedFrame frame;
  frame.Type = count->first;
  frame.StreamLimit = count->second;
  return frame;
}

}  // namespace quic::wire
