// Feeds the QPACK decoder arbitrary field sections, as a peer's HEADERS frames could carry them.
// Besides not crashing, whatever decodes must encode and decode again to the same fields.
#include <cstddef>
#include <cstdint>

#include "quic/http3/qpack.h"
#include "quic/internal/protocol/panic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quic::http3::Decoder decoder;  // one per connection: it must survive every input
  auto fields = decoder.DecodeFull(base::ByteSpan(data, size));
  if (!fields) return 0;
  quic::http3::Encoder encoder;
  for (const auto& f : *fields) encoder.WriteField(f);
  base::Bytes again;
  if (!encoder.Close(again)) quic::protocol::Panic("decoded fields do not encode");
  auto back = decoder.DecodeFull(again);
  if (!back || *back != *fields) quic::protocol::Panic("fields change on a round trip");
  return 0;
}
