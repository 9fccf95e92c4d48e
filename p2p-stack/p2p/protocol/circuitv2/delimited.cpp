#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"

#include <array>
#include <string>

#include "base/full_io.h"
#include "p2p-stack/core/crypto/handle_panic.h"
#include "p2p-stack/multiformats/varint.h"

namespace p2p::circuitv2 {

namespace mf = p2p::multiformats;

const base::Error& ErrMessageTooLarge = *new base::Error("message too large");

DelimitedReader::DelimitedReader(network::MuxedStream& stream, size_t max_size)
    : stream_(stream), max_size_(max_size), buf_(base::SharedBufferPool().Get(max_size)) {}

DelimitedReader::~DelimitedReader() { Close(); }

void DelimitedReader::Close() {
  if (buf_) (void)buf_.Release();
}

base::Result<uint8_t> DelimitedReader::ReadByte() {
  std::array<uint8_t, 1> b{};
  if (auto r = base::ReadFull(stream_, b); !r) return std::unexpected(r.error());
  return b[0];
}

base::Result<void> DelimitedReader::ReadMsg(google::protobuf::MessageLite& msg) {
  if (!buf_) return std::unexpected(base::Error("delimited reader closed"));
  // The length's bytes so far; the shared decoder judges them once the last one is in, or once
  // the longest form is in without an end.
  std::array<uint8_t, mf::kMaxVarintLen> prefix{};
  base::Result<mf::Uvarint> length = std::unexpected(base::Error("varint truncated"));
  for (size_t i = 0; i < prefix.size(); ++i) {
    auto b = ReadByte();
    if (!b) return std::unexpected(std::move(b).error());
    prefix[i] = *b;
    if (*b < 0x80 || i + 1 == prefix.size()) {
      length = mf::ReadUvarint(std::span<const uint8_t>(prefix.data(), i + 1));
      break;
    }
  }
  if (!length) return std::unexpected(std::move(length).error());
  if (length->value > max_size_) return std::unexpected(ErrMessageTooLarge);

  const size_t size = static_cast<size_t>(length->value);
  if (auto r = buf_.SetLen(size); !r) return std::unexpected(r.error());
  if (auto r = base::ReadFull(stream_, buf_.Data()); !r) return std::unexpected(r.error());
  return crypto::Guarded("delimited message decode", [&]() -> base::Result<void> {
    // In two steps: a message without a required field fails all the same, but the library
    // does not print a line of its own for every such message a peer sends.
    if (!msg.ParsePartialFromArray(buf_.Data().data(), static_cast<int>(size)) ||
        !msg.IsInitialized()) {
      return std::unexpected(base::Error("failed to decode " + msg.GetTypeName()));
    }
    return {};
  });
}

base::Result<void> DelimitedWriter::WriteMsg(const google::protobuf::MessageLite& msg) {
  return crypto::Guarded("delimited message encode", [&]() -> base::Result<void> {
    const std::string body = msg.SerializeAsString();
    base::Bytes out;
    out.reserve(mf::kMaxVarintLen + body.size());
    mf::AppendUvarint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return base::WriteFull(stream_, out);
  });
}

}  // namespace p2p::circuitv2
