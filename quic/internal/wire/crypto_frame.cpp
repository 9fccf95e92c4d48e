/*
 * Writes, measures, prints and parses CRYPTO frames, and splits one that is too big for the space
 * left. A split returns the front part as a new frame and leaves the rest in the original, so the
 * two together still cover the same bytes of the stream.
 */
#include "quic/internal/wire/crypto_frame.h"

#include <fmt/format.h>

#include "quic/internal/wire/max_data_len.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {
namespace {

constexpr uint64_t kTypeCrypto = 0x06;

}  // namespace

base::Result<void> CryptoFrame::Append(base::Bytes& b, protocol::Version) const {
  quicvarint::Append(b, kTypeCrypto);
  quicvarint::Append(b, static_cast<uint64_t>(Offset));
  quicvarint::Append(b, Data.size());
  b.insert(b.end(), Data.begin(), Data.end());
  return {};
}

protocol::ByteCount CryptoFrame::Length(protocol::Version) const {
  return 1 + quicvarint::Len(static_cast<uint64_t>(Offset)) + quicvarint::Len(Data.size()) +
         DataLen();
}

std::string CryptoFrame::String() const {
  return fmt::format("&wire.CryptoFrame{{Offset: {}, Data length: {}, Offset + Data length: {}}}",
                     Offset, DataLen(), Offset + DataLen());
}

protocol::ByteCount CryptoFrame::MaxDataLen(protocol::ByteCount max_size) const {
  return MaxDataLenAfter(1 + quicvarint::Len(static_cast<uint64_t>(Offset)), true, max_size);
}

std::pair<std::optional<CryptoFrame>, bool> CryptoFrame::MaybeSplitOffFrame(
    protocol::ByteCount max_size, protocol::Version v) {
  // The flag says whether a split was needed. With no frame, false means this one fits whole, and
  // true means not even one data byte would fit; both leave it unchanged.
  if (Length(v) <= max_size) return {std::nullopt, false};
  const protocol::ByteCount n = MaxDataLen(max_size);
  if (n == 0) return {std::nullopt, true};

  CryptoFrame head;
  head.Offset = Offset;
  head.Data = std::move(Data);
  // The tail must be copied out before head is cut to n bytes. With offset 100, 50 bytes of data
  // and n = 20, head holds 100 to 119 and this frame continues at 120 with 30 bytes.
  Data = base::Bytes(head.Data.begin() + n, head.Data.end());
  head.Data.resize(static_cast<size_t>(n));
  Offset += n;
  return {std::move(head), true};
}

base::Result<CryptoFrame> ParseCryptoFrame(FrameReader& r) {
  auto offset = r.ReadVarInt();
  if (!offset) return std::unexpected(offset.error());
  auto length = r.ReadVarInt();
  if (!length) return std::unexpected(length.error());
  auto data = r.ReadBytes(*length);
  if (!data) return std::unexpected(data.error());
  CryptoFrame frame;
  frame.Offset = static_cast<protocol::ByteCount>(*offset);
  frame.Data.assign(data->begin(), data->end());
  return frame;
}

}  // namespace quic::wire
