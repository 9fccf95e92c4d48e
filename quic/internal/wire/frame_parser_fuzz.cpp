// Feeds arbitrary payloads to the frame parser. The first byte picks the datagram switch and
// the encryption level, the second the ACK delay exponent. Besides not crashing, every frame the
// parser returns must write exactly Length bytes, and those bytes must parse back into a frame
// that writes the same bytes again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include "base/bytes.h"
#include "quic/internal/protocol/panic.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/frame_parser.h"

namespace {

using quic::protocol::EncryptionLevel;
constexpr quic::protocol::Version kV1 = quic::protocol::kVersion1;

void Check(bool ok, const char* what) {
  if (!ok) quic::protocol::Panic(what);
}

void CheckRoundTrip(const quic::wire::Frame& frame) {
  base::Bytes wire;
  if (!frame.Append(wire, kV1)) return;  // a STREAM frame with neither data nor FIN
  Check(frame.Length(kV1) == static_cast<quic::protocol::ByteCount>(wire.size()),
        "Length differs from the bytes written");
  auto parser = quic::wire::NewFrameParser(true);
  parser->SetAckDelayExponent(quic::protocol::kDefaultAckDelayExponent);
  auto again = parser->ParseNext(wire, EncryptionLevel::k1RTT, kV1);
  Check(again.has_value() && again->frame.has_value() && again->consumed == wire.size(),
        "a written frame does not parse");
  base::Bytes rewritten;
  Check(quic::wire::AsFrame(*again->frame).Append(rewritten, kV1).has_value() && rewritten == wire,
        "a parsed frame writes other bytes");
  if (auto* stream = std::get_if<std::unique_ptr<quic::wire::StreamFrame>>(&*again->frame)) {
    quic::wire::StreamFrame::PutBack(std::move(*stream));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool datagrams = (data[0] & 1) != 0;
  const auto level = static_cast<EncryptionLevel>(1 + ((data[0] >> 1) & 3));
  auto parser = quic::wire::NewFrameParser(datagrams);
  parser->SetAckDelayExponent(data[1]);

  base::ByteSpan payload(data + 2, size - 2);
  while (!payload.empty()) {
    auto parsed = parser->ParseNext(payload, level, kV1);
    if (!parsed) {
      Check(parsed.error().As<quic::qerr::TransportError>() != nullptr,
            "a parse error is not a transport error");
      break;
    }
    Check(parsed->consumed > 0 && parsed->consumed <= payload.size(), "bad consumed count");
    payload = payload.subspan(parsed->consumed);
    if (!parsed->frame) continue;
    const quic::wire::Frame& frame = quic::wire::AsFrame(*parsed->frame);
    (void)frame.String();
    CheckRoundTrip(frame);
    if (auto* stream = std::get_if<std::unique_ptr<quic::wire::StreamFrame>>(&*parsed->frame)) {
      quic::wire::StreamFrame::PutBack(std::move(*stream));
    }
  }
  return 0;
}
