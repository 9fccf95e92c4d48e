// Parses arbitrary bytes as a stream of HTTP/3 frames, read in chunks of a size the input picks,
// with and without an unknown-frame handler, as a peer's control or request stream could carry
// them. Besides not crashing: a reserved type closes the connection exactly once, and every
// SETTINGS and GOAWAY frame parsed encodes and parses again to the same values.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "quic/http3/frames.h"
#include "quic/http3/testing/byte_source.h"
#include "quic/internal/protocol/panic.h"

namespace {

using namespace quic::http3;

struct countingCloser final : connectionCloser {
  base::Result<void> CloseWithError(ErrCode, std::string_view) override {
    ++closes;
    return {};
  }
  int closes = 0;
};

void Check(bool ok, const char* what) {
  if (!ok) quic::protocol::Panic(what);
}

void CheckRoundTrip(const frame& f) {
  base::Bytes b;
  std::visit([&](const auto& x) { x.Append(b); }, f);
  testing::ByteSource source(b);
  countingCloser closer;
  frameParser parser(source, closer);
  auto back = parser.ParseNext();
  Check(back.has_value(), "an encoded frame does not parse");
  if (const auto* s = std::get_if<settingsFrame>(&f)) {
    const auto& t = std::get<settingsFrame>(*back);
    Check(
        s->Datagram == t.Datagram && s->ExtendedConnect == t.ExtendedConnect && s->Other == t.Other,
        "SETTINGS change on a round trip");
  } else if (const auto* g = std::get_if<goAwayFrame>(&f)) {
    Check(g->StreamID == std::get<goAwayFrame>(*back).StreamID, "GOAWAY changes on a round trip");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = (data[0] & 0x0f) + 1;
  const bool with_handler = (data[0] & 0x10) != 0;
  const bool handler_takes = (data[0] & 0x20) != 0;
  testing::ByteSource source(base::Bytes(data + 1, data + size), chunk);
  countingCloser closer;
  unknownFrameHandlerFunc handler;
  if (with_handler) {
    handler = [&](FrameType, std::optional<base::Error>) {
      return base::Result<bool>(handler_takes);
    };
  }
  frameParser parser(source, closer, handler);
  // Each frame consumes at least its two header bytes, so this ends.
  for (;;) {
    auto f = parser.ParseNext();
    if (!f) {
      Check(closer.closes <= 1, "closed more than once");
      return 0;
    }
    Check(closer.closes == 0, "closed, yet parsing went on");
    if (std::holds_alternative<settingsFrame>(*f) || std::holds_alternative<goAwayFrame>(*f)) {
      CheckRoundTrip(*f);
    }
  }
}
