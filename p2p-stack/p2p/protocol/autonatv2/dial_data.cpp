#include "p2p-stack/p2p/protocol/autonatv2/dial_data.h"

#include "base/buffer_pool.h"
#include "p2p-stack/p2p/protocol/autonatv2/msg_reader.h"
#include "p2p-stack/p2p/protocol/autonatv2/proto.h"

namespace p2p::autonatv2 {
namespace {

// The data a frame of `n` bytes carries when it holds a Message with a dialDataResponse: less the
// tag and length of the member and of its data field, each length taking two bytes above 127.
int64_t dataInFrame(int64_t n) {
  const int64_t b = n - 2 > 127 ? n - 3 : n - 2;
  return b - 2 > 127 ? b - 3 : b - 2;
}

}  // namespace

base::Result<void> getDialData(circuitv2::DelimitedWriter& w, network::MuxedStream& s,
                               pb::Message& msg, uint32_t index, base::Random& random) {
  const uint64_t numBytes = kMinDialData + random.Uint64n(kDialDataSpread);
  msg.Clear();
  pb::DialDataRequest* req = msg.mutable_dialdatarequest();
  req->set_addridx(index);
  req->set_numbytes(numBytes);
  if (auto r = w.WriteMsg(msg); !r)
    return std::unexpected(base::Wrap(r.error(), "dial data write"));
  return readDialData(numBytes, s);
}

base::Result<void> readDialData(uint64_t numBytes, network::MuxedStream& r) {
  base::Buffer buf = base::SharedBufferPool().Get(kMaxMsgSize);
  msgReader<network::MuxedStream> reader(r, buf.Data());
  auto remaining = static_cast<int64_t>(numBytes);
  while (remaining > 0) {
    auto frame = reader.ReadMsg();
    if (!frame) return std::unexpected(base::Wrap(frame.error(), "dial data read"));
    const int64_t d = dataInFrame(static_cast<int64_t>(frame->size()));
    if (d > 0) remaining -= d;
    if (d < kMinDialDataFrame && remaining > 0) {
      return std::unexpected(base::Errorf("dial data msg too small: {}", d));
    }
  }
  return {};
}

}  // namespace p2p::autonatv2
