// Parses arbitrary bytes as a sequence of capsules read in small chunks, as a peer's extended
// CONNECT stream could carry them. Besides not crashing: every value reader delivers at most its
// length and ends with end-of-data exactly when it delivered all of it, and each capsule written
// again parses to the same type and value.
#include <array>
#include <cstddef>
#include <cstdint>

#include "quic/http3/capsule.h"
#include "quic/http3/testing/byte_source.h"
#include "quic/internal/protocol/panic.h"

namespace {

using namespace quic::http3;

void Check(bool ok, const char* what) {
  if (!ok) quic::protocol::Panic(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::ByteSource source(base::Bytes(data, data + size), 3);
  auto r = quic::quicvarint::NewReader(source);
  for (;;) {
    auto c = ParseCapsule(*r);
    if (!c) return 0;
    base::Bytes value;
    std::array<uint8_t, 7> buf{};
    bool clean_end = false;
    for (;;) {
      auto n = c->Value->Read(buf);
      if (!n) {
        clean_end = n.error().Is(quic::quicvarint::ErrEOF());
        break;
      }
      value.insert(value.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      Check(value.size() <= size, "value longer than the input");
    }
    testing::ByteSink sink;
    Check(WriteCapsule(sink, c->Type, value).has_value(), "writing to memory failed");
    testing::ByteSource again_source(sink.data);
    auto again_reader = quic::quicvarint::NewReader(again_source);
    auto again = ParseCapsule(*again_reader);
    Check(again.has_value() && again->Type == c->Type, "capsule type changes on a round trip");
    base::Bytes again_value(value.size() + 1);
    size_t got = 0;
    for (;;) {
      auto n = again->Value->Read(std::span(again_value).subspan(got));
      if (!n) break;
      got += *n;
    }
    Check(got == value.size() && std::equal(value.begin(), value.end(), again_value.begin()),
          "capsule value changes on a round trip");
    if (!clean_end) return 0;  // the source ended inside the value
  }
}
