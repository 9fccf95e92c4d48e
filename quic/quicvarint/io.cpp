/*
 * Adapts plain byte sources and sinks to interfaces with single-byte calls. The cast in each
 * constructor decides once whether the wrapped object's own byte call is used. The adapters buffer
 * nothing, so bulk and single-byte calls can be mixed without losing order.
 */
#include "quic/quicvarint/io.h"

namespace quic::quicvarint {
namespace {

class ReaderOver final : public Reader {
 public:
  explicit ReaderOver(Source& r) : source_(r), reader_(dynamic_cast<Reader*>(&r)) {}

  base::Result<size_t> Read(std::span<uint8_t> p) override { return source_.Read(p); }

  base::Result<uint8_t> ReadByte() override {
    if (reader_ != nullptr) return reader_->ReadByte();
    uint8_t b = 0;
    auto n = source_.Read(std::span(&b, 1));
    if (!n) return std::unexpected(n.error());
    // A count of zero must not pass for data: b would come back as a made-up 0x00.
    if (*n == 0) return std::unexpected(ErrEOF());
    return b;
  }

 private:
  Source& source_;
  Reader* reader_;
};

class WriterOver final : public Writer {
 public:
  explicit WriterOver(Sink& w) : sink_(w), writer_(dynamic_cast<Writer*>(&w)) {}

  base::Result<size_t> Write(base::ByteSpan p) override { return sink_.Write(p); }

  base::Result<void> WriteByte(uint8_t b) override {
    if (writer_ != nullptr) return writer_->WriteByte(b);
    // A Sink takes the whole span or fails, so the count needs no check.
    auto n = sink_.Write(std::span(&b, 1));
    if (!n) return std::unexpected(n.error());
    return {};
  }

 private:
  Sink& sink_;
  Writer* writer_;
};

}  // namespace

const base::Error& ErrEOF() { return base::kEOF; }

const base::Error& ErrUnexpectedEOF() {
  // Never freed, so the reference stays valid while other statics are destroyed.
  static const base::Error& err = *new base::Error("unexpected EOF");
  return err;
}

std::unique_ptr<Reader> NewReader(Source& r) { return std::make_unique<ReaderOver>(r); }

std::unique_ptr<Writer> NewWriter(Sink& w) { return std::make_unique<WriterOver>(w); }

}  // namespace quic::quicvarint
