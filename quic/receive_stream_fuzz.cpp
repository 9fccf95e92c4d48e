// Feeds a receive stream arbitrary sequences of STREAM and RESET_STREAM frames, reads, read
// cancellations and control-frame requests, as a peer and an application could. Besides not
// crashing, every byte read must be the byte sent at that offset, and a read must never wait
// when data, the end of the stream or a cancellation is there. The first frame error ends the
// input, as it would end the connection.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "quic/internal/protocol/panic.h"
#include "quic/quicvarint/io.h"
#include "quic/receive_stream.h"
#include "quic/testing/fake_stream_sender.h"

namespace {

using quic::protocol::ByteCount;

constexpr quic::protocol::StreamID kID{4};
constexpr ByteCount kMaxOffset = 4096;
constexpr ByteCount kMaxFrameLen = 200;

uint8_t ByteAt(ByteCount offset) { return static_cast<uint8_t>(offset * 131 + 7); }

void Check(bool ok, const char* what) {
  if (!ok) quic::protocol::Panic(what);
}

// What the peer has sent so far, to tell when a read cannot block.
struct Model {
  std::vector<bool> received = std::vector<bool>(kMaxOffset + kMaxFrameLen, false);
  ByteCount read_pos = 0;
  ByteCount final_size = -1;
  bool ended = false;  // reset, read cancelled, or end of stream seen

  bool ReadWontBlock() const {
    if (ended || read_pos == final_size) return true;
    return read_pos < static_cast<ByteCount>(received.size()) && received[read_pos];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quic::testing::FakeStreamSender sender;
  quic::testing::FlowControllers flow(1 << 30, 1 << 20);
  base::ManualClock clock;
  auto stream = std::make_shared<quic::receiveStream>(kID, sender, flow.NewStream(kID), clock);
  Model model;
  quic::readerWakes wakes;

  for (size_t i = 0; i + 4 <= size; i += 4) {
    const uint8_t op = data[i];
    const ByteCount a = ((data[i + 1] << 8) | data[i + 2]) % kMaxOffset;
    const uint8_t b = data[i + 3];
    switch (op % 5) {
      case 0: {
        auto f = std::make_unique<quic::wire::StreamFrame>();
        f->StreamID = kID;
        f->Offset = a;
        f->Fin = (op & 0x80) != 0;
        const ByteCount len = b % kMaxFrameLen;
        for (ByteCount k = 0; k < len; ++k) f->Data.push_back(ByteAt(a + k));
        if (!stream->handleStreamFrame(std::move(f), clock.Now(), wakes)) return 0;
        for (ByteCount k = 0; k < len; ++k) model.received[a + k] = true;
        if ((op & 0x80) != 0) model.final_size = a + len;
        break;
      }
      case 1: {
        quic::wire::ResetStreamFrame f;
        f.StreamID = kID;
        f.ErrorCode = b;
        f.FinalSize = a;
        if (!stream->handleResetStreamFrame(f, clock.Now())) return 0;
        model.ended = true;
        break;
      }
      case 2: {
        if (!model.ReadWontBlock()) break;
        std::vector<uint8_t> buf(1 + b);
        quic::IOResult r = stream->Read(buf);
        for (size_t k = 0; k < r.n; ++k) {
          Check(buf[k] == ByteAt(model.read_pos + static_cast<ByteCount>(k)),
                "read a byte that was not sent at that offset");
        }
        model.read_pos += static_cast<ByteCount>(r.n);
        if (r.err) {
          Check(!r.err->Message().starts_with("BUG"), "internal consistency fault");
          model.ended = true;
        }
        break;
      }
      case 3:
        stream->CancelRead(b);
        model.ended = true;
        break;
      default:
        while (stream->getControlFrame(clock.Now()).ok) {
        }
        break;
    }
  }
  return 0;
}
