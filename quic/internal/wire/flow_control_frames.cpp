/*
 * Encodes and decodes the four frames that carry flow-control limits. They come in two layouts, a
 * lone limit or a stream ID followed by a limit, so the small helpers do the varint work and the
 * frame methods supply the type and fields. The parse functions expect a reader placed just after
 * the type, which the caller has already consumed.
 */
#include "quic/internal/wire/flow_control_frames.h"

#include <utility>

#include <fmt/format.h>

#include "quic/quicvarint/varint.h"

namespace quic::wire {
namespace {

// These types are all below 0x40 and so take one varint byte, which is the 1 in every Length here.
constexpr uint64_t kTypeMaxData = 0x10;
constexpr uint64_t kTypeMaxStreamData = 0x11;
constexpr uint64_t kTypeDataBlocked = 0x14;
constexpr uint64_t kTypeStreamDataBlocked = 0x15;

// The varint functions take unsigned values. Fields must lie between 0 and 2^62-1, the varint
// range; -1 would turn into 2^64-1.
uint64_t U(int64_t v) { return static_cast<uint64_t>(v); }

void AppendOne(base::Bytes& b, uint64_t type, int64_t value) {
  quicvarint::Append(b, type);
  quicvarint::Append(b, U(value));
}

void AppendTwo(base::Bytes& b, uint64_t type, int64_t first, int64_t second) {
  AppendOne(b, type, first);
  quicvarint::Append(b, U(second));
}

base::Result<int64_t> ReadOne(FrameReader& r) {
  auto v = r.ReadVarInt();
  if (!v) return std::unexpected(v.error());
  // A varint holds at most 62 bits, so the signed result cannot be negative.
  return static_cast<int64_t>(*v);
}

// Returns the values in wire order. If the second is cut short the whole read fails, though the
// reader has already moved past the first.
base::Result<std::pair<int64_t, int64_t>> ReadTwo(FrameReader& r) {
  auto first = ReadOne(r);
  if (!first) return std::unexpected(first.error());
  auto second = ReadOne(r);
  if (!second) return std::unexpected(second.error());
  return std::pair{*first, *second};
}

}  // namespace

base::Result<void> MaxDataFrame::Append(base::Bytes& b, protocol::Version) const {
  AppendOne(b, kTypeMaxData, MaximumData);
  return {};
}
protocol::ByteCount MaxDataFrame::Length(protocol::Version) const {
  // A limit of 63 gives 2 bytes, a limit of 1000 gives 3, because varints grow to two bytes from
  // 64 on.
  return 1 + quicvarint::Len(U(MaximumData));
}
std::string MaxDataFrame::String() const {
  return fmt::format("&wire.MaxDataFrame{{MaximumData: {}}}", MaximumData);
}

base::Result<void> MaxStreamDataFrame::Append(base::Bytes& b, protocol::Version) const {
  AppendTwo(b, kTypeMaxStreamData, StreamID.value, MaximumStreamData);
  return {};
}
protocol::ByteCount MaxStreamDataFrame::Length(protocol::Version) const {
  // Stream 4 with a limit of 100000 takes 1 + 1 + 4 = 6 bytes.
  return 1 + quicvarint::Len(U(StreamID.value)) + quicvarint::Len(U(MaximumStreamData));
}
std::string MaxStreamDataFrame::String() const {
  return fmt::format("&wire.MaxStreamDataFrame{{StreamID: {}, MaximumStreamData: {}}}", StreamID,
                     MaximumStreamData);
}

// Same layout as MaxDataFrame; the type alone tells the two apart on the wire.
base::Result<void> DataBlockedFrame::Append(base::Bytes& b, protocol::Version) const {
  AppendOne(b, kTypeDataBlocked, MaximumData);
  return {};
}
protocol::ByteCount DataBlockedFrame::Length(protocol::Version) const {
  return 1 + quicvarint::Len(U(MaximumData));
}
std::string DataBlockedFrame::String() const {
  return fmt::format("&wire.DataBlockedFrame{{MaximumData: {}}}", MaximumData);
}

base::Result<void> StreamDataBlockedFrame::Append(base::Bytes& b, protocol::Version) const {
  AppendTwo(b, kTypeStreamDataBlocked, StreamID.value, MaximumStreamData);
  return {};
}
protocol::ByteCount StreamDataBlockedFrame::Length(protocol::Version) const {
  return 1 + quicvarint::Len(U(StreamID.value)) + quicvarint::Len(U(MaximumStreamData));
}
std::string StreamDataBlockedFrame::String() const {
  return fmt::format("&wire.StreamDataBlockedFrame{{StreamID: {}, MaximumStreamData: {}}}",
                     StreamID, MaximumStreamData);
}

base::Result<MaxDataFrame> ParseMaxDataFrame(FrameReader& r) {
  auto v = ReadOne(r);
  if (!v) return std::unexpected(v.error());
  MaxDataFrame frame;
  frame.MaximumData = *v;
  return frame;
}

base::Result<MaxStreamDataFrame> ParseMaxStreamDataFrame(FrameReader& r) {
  auto v = ReadTwo(r);
  if (!v) return std::unexpected(v.error());
  MaxStreamDataFrame frame;
  // The stream ID comes first on the wire, matching AppendTwo. Both values are integers in the
  // pair, so a swap here would not be caught by the compiler.
  frame.StreamID = protocol::StreamID{v->first};
  frame.MaximumStreamData = v->second;
  return frame;
}

base::Result<DataBlockedFrame> ParseDataBlockedFrame(FrameReader& r) {
  auto v = ReadOne(r);
  if (!v) return std::unexpected(v.error());
  DataBlockedFrame frame;
  frame.MaximumData = *v;
  return frame;
}

base::Result<StreamDataBlockedFrame> ParseStreamDataBlockedFrame(FrameReader& r) {
  auto v = ReadTwo(r);
  if (!v) return std::unexpected(v.error());
  StreamDataBlockedFrame frame;
  frame.StreamID = protocol::StreamID{v->first};
  frame.MaximumStreamData = v->second;
  return frame;
}

}  // namespace quic::wire
