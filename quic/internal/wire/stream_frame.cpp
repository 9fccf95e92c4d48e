/*
 * Writes, reads and splits STREAM frames and recycles their large buffers. Three bits of the type
 * say whether an offset, a length and the end of the stream are present; AppendHeader, Length and
 * MaxDataLen must agree on which fields that puts on the wire. Parsing and splitting take frames
 * from one shared, mutex-guarded pool, and PutBack gives them back. A frame's from_pool_ flag
 * describes its buffer, so the two have to stay together.
 */
#include "quic/internal/wire/stream_frame.h"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/sync.h"
#include "quic/internal/protocol/panic.h"
#include "quic/internal/wire/max_data_len.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {
namespace {

constexpr uint64_t kTypeStream = 0x08;
constexpr uint64_t kBitOffset = 0x04;
constexpr uint64_t kBitLength = 0x02;
constexpr uint64_t kBitFin = 0x01;
// Received data from this size on goes into pooled frames; smaller data gets exact-size
// buffers so that the pool only ever holds full-size ones.
constexpr uint64_t kMinPooledDataLen = 128;
// Idle frames kept beyond this are freed, so that a burst does not pin its memory for good.
constexpr size_t kMaxIdleFrames = 1024;

class StreamFramePool {
 public:
  // Hands out the frame returned last, or null when none is idle; GetStreamFrame then allocates
  // one outside the lock.
  std::unique_ptr<StreamFrame> Take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return nullptr;
    std::unique_ptr<StreamFrame> frame = std::move(idle_.back());
    idle_.pop_back();
    return frame;
  }
  void Give(std::unique_ptr<StreamFrame> frame) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleFrames) idle_.push_back(std::move(frame));
  }

 private:
  base::Mutex mu_;
  std::vector<std::unique_ptr<StreamFrame>> idle_;
};

StreamFramePool& Pool() {
  // The pool is allocated once and not destroyed, so a frame can still be put back while other
  // static objects are being torn down at exit.
  static StreamFramePool& pool = *new StreamFramePool();
  return pool;
}

}  // namespace

std::unique_ptr<StreamFrame> GetStreamFrame() {
  if (std::unique_ptr<StreamFrame> frame = Pool().Take()) return frame;
  auto frame = std::make_unique<StreamFrame>();
  frame->Data.reserve(protocol::kMaxPacketBufferSize);
  frame->from_pool_ = true;
  return frame;
}

void StreamFrame::PutBack(std::unique_ptr<StreamFrame> frame) {
  // Dereferences frame, so it must not be null. Returning here frees the frame, as the parameter
  // owns it.
  if (!frame->from_pool_) return;
  // Compares capacity, not size: any amount of data passes as long as the buffer itself is still
  // the one reserved.
  if (frame->Data.capacity() != static_cast<size_t>(protocol::kMaxPacketBufferSize)) {
    protocol::Panic("wire.PutStreamFrame called with packet of wrong size!");
  }
  frame->StreamID = {};
  frame->Offset = 0;
  // Clearing keeps the capacity, which is what makes the frame worth pooling; from_pool_ stays set
  // so that the next user can return it too.
  frame->Data.clear();
  frame->Fin = false;
  frame->DataLenPresent = false;
  Pool().Give(std::move(frame));
}

base::Result<void> StreamFrame::Append(base::Bytes& b, protocol::Version v) const {
  if (auto r = AppendHeader(b, v); !r) return r;
  b.insert(b.end(), Data.begin(), Data.end());
  return {};
}

base::Result<void> StreamFrame::AppendHeader(base::Bytes& b, protocol::Version) const {
  // Comes before the first write, so a refused frame leaves b unchanged.
  if (Data.empty() && !Fin) {
    return std::unexpected(base::Error("StreamFrame: attempting to write empty frame without FIN"));
  }
  uint64_t type = kTypeStream;
  if (Offset != 0) type |= kBitOffset;
  if (DataLenPresent) type |= kBitLength;
  if (Fin) type |= kBitFin;
  quicvarint::Append(b, type);
  quicvarint::Append(b, static_cast<uint64_t>(StreamID.value));
  if (Offset != 0) quicvarint::Append(b, static_cast<uint64_t>(Offset));
  if (DataLenPresent) quicvarint::Append(b, Data.size());
  return {};
}

protocol::ByteCount StreamFrame::Length(protocol::Version) const {
  // Types 0x08 to 0x0f are all below 64, hence one byte for the type.
  protocol::ByteCount length = 1 + quicvarint::Len(static_cast<uint64_t>(StreamID.value));
  if (Offset != 0) length += quicvarint::Len(static_cast<uint64_t>(Offset));
  if (DataLenPresent) length += quicvarint::Len(Data.size());
  return length + DataLen();
}

std::string StreamFrame::String() const {
  return fmt::format(
      "&wire.StreamFrame{{StreamID: {}, Fin: {}, Offset: {}, Data length: {}, Offset + Data "
      "length: {}}}",
      StreamID, Fin, Offset, DataLen(), Offset + DataLen());
}

protocol::ByteCount StreamFrame::MaxDataLen(protocol::ByteCount max_size, protocol::Version) const {
  protocol::ByteCount header = 1 + quicvarint::Len(static_cast<uint64_t>(StreamID.value));
  // Stream 4 at offset 1000 needs 1 + 1 + 2 = 4 bytes of header, so without a Length field
  // max_size 10 leaves 6 for data. Data already in the frame plays no part.
  if (Offset != 0) header += quicvarint::Len(static_cast<uint64_t>(Offset));
  return MaxDataLenAfter(header, DataLenPresent, max_size);
}

std::pair<std::unique_ptr<StreamFrame>, bool> StreamFrame::MaybeSplitOffFrame(
    protocol::ByteCount max_size, protocol::Version v) {
  if (Length(v) <= max_size) return {nullptr, false};
  const protocol::ByteCount n = MaxDataLen(max_size, v);
  // Past this point n is at least 1 and smaller than Data.size(), since n bytes fit and the whole
  // does not. Both parts thus carry data and can be written without FIN.
  if (n == 0) return {nullptr, true};

  std::unique_ptr<StreamFrame> head = GetStreamFrame();
  // Fin is not copied: the head comes cleared from the pool, and the end of the stream belongs to
  // the later part.
  head->StreamID = StreamID;
  head->Offset = Offset;
  head->DataLenPresent = DataLenPresent;
  // The leading part keeps this frame's buffer; this frame copies its tail into the fresh one.
  std::swap(head->Data, Data);
  // The flag follows its buffer. Otherwise a head holding an ordinary buffer would count as
  // pooled, and PutBack would stop the process over its capacity.
  std::swap(head->from_pool_, from_pool_);
  // Must run before the head is resized below, which drops the tail being copied here.
  Data.assign(head->Data.begin() + n, head->Data.end());
  Offset += n;
  head->Data.resize(static_cast<size_t>(n));
  return {std::move(head), true};
}

base::Result<std::unique_ptr<StreamFrame>> ParseStreamFrame(FrameReader& r, uint64_t type) {
  auto stream_id = r.ReadVarInt();
  if (!stream_id) return std::unexpected(stream_id.error());
  uint64_t offset = 0;
  if ((type & kBitOffset) != 0) {
    auto o = r.ReadVarInt();
    if (!o) return std::unexpected(o.error());
    offset = *o;
  }
  // Without a Length field the data runs to the end of the input; with one, this value is
  // replaced.
  uint64_t data_len = r.Remaining();
  if ((type & kBitLength) != 0) {
    auto l = r.ReadVarInt();
    if (!l) return std::unexpected(l.error());
    data_len = *l;
  }
  auto data = r.ReadBytes(data_len);
  if (!data) return std::unexpected(data.error());

  std::unique_ptr<StreamFrame> frame;
  if (data_len < kMinPooledDataLen) {
    frame = std::make_unique<StreamFrame>();
  } else {
    frame = GetStreamFrame();
    // Growing the buffer would change its capacity, and PutBack accepts one size alone.
    if (frame->Data.capacity() < data_len) return std::unexpected(quicvarint::ErrEOF());
  }
  frame->StreamID = protocol::StreamID{static_cast<int64_t>(*stream_id)};
  frame->Offset = static_cast<protocol::ByteCount>(offset);
  frame->Fin = (type & kBitFin) != 0;
  frame->DataLenPresent = (type & kBitLength) != 0;
  frame->Data.assign(data->begin(), data->end());
  // Neither operand exceeds 2^62 - 1, so the sum cannot wrap around in 64 bits before it is
  // compared.
  if (offset + data_len > protocol::kMaxVarInt) {
    return std::unexpected(base::Error("stream data overflows maximum offset"));
  }
  return frame;
}

}  // namespace quic::wire
