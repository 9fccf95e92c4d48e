/*
 * Parses and writes capsules: a varint type, a varint length, then the value. Parsing reads the
 * two numbers and leaves the value in the source behind a length-limited reader, so it has to be
 * read out before the next capsule is parsed from that source.
 */
#include "quic/http3/capsule.h"

#include <algorithm>

#include "quic/http3/stream_io.h"
#include "quic/quicvarint/varint.h"

namespace quic::http3 {
namespace {

class valueReader final : public quicvarint::Source {
 public:
  valueReader(quicvarint::Source& r, uint64_t length) : r_(r), left_(length) {}

  base::Result<size_t> Read(std::span<uint8_t> p) override {
    if (left_ == 0) return std::unexpected(quicvarint::ErrEOF());
    if (p.empty()) return 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, p.size()));
    auto n = r_.Read(p.first(want));
    if (!n) {
      // left_ is above zero here, so even a clean end of the source cuts the value short.
      if (n.error().Is(quicvarint::ErrEOF())) {
        return std::unexpected(quicvarint::ErrUnexpectedEOF());
      }
      return n;
    }
    left_ -= *n;
    return n;
  }

 private:
  quicvarint::Source& r_;
  uint64_t left_;
};

base::Error unexpectedAtEOF(const base::Error& err) {
  return err.Is(quicvarint::ErrEOF()) ? quicvarint::ErrUnexpectedEOF() : err;
}

}  // namespace

base::Result<capsule> ParseCapsule(quicvarint::Reader& r) {
  countingReader counted(r);
  auto type = quicvarint::Read(counted);
  if (!type) {
    // No byte consumed means the source ended between capsules, so the error stays as it is.
    if (counted.count() == 0) return std::unexpected(type.error());
    return std::unexpected(unexpectedAtEOF(type.error()));
  }
  auto length = quicvarint::Read(r);
  if (!length) return std::unexpected(unexpectedAtEOF(length.error()));
  return capsule{.Type = *type, .Value = std::make_unique<valueReader>(r, *length)};
}

base::Result<void> WriteCapsule(quicvarint::Sink& w, CapsuleType type, base::ByteSpan value) {
  base::Bytes header;
  // Two varints of at most 8 bytes each.
  header.reserve(16);
  quicvarint::Append(header, type);
  quicvarint::Append(header, value.size());
  if (auto n = w.Write(header); !n) return std::unexpected(n.error());
  if (auto n = w.Write(value); !n) return std::unexpected(n.error());
  return {};
}

}  // namespace quic::http3
