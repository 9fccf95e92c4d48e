/*
 * Turns a wire frame into the form tracers receive by testing its concrete type; frames that carry
 * data keep their sizes and offsets but not their bytes.
 */
#include "quic/logging/frame.h"

#include "quic/internal/wire/crypto_frame.h"
#include "quic/internal/wire/datagram_frame.h"
#include "quic/internal/wire/stream_frame.h"

namespace quic::logging {

Frame ToTracingFrame(const wire::Frame& f) {
  if (const auto* s = dynamic_cast<const wire::StreamFrame*>(&f)) {
    return StreamFrame{
        .StreamID = s->StreamID, .Offset = s->Offset, .Length = s->DataLen(), .Fin = s->Fin};
  }
  if (const auto* c = dynamic_cast<const wire::CryptoFrame*>(&f)) {
    return CryptoFrame{.Offset = c->Offset, .Length = c->DataLen()};
  }
  if (const auto* d = dynamic_cast<const wire::DatagramFrame*>(&f)) {
    return DatagramFrame{.Length = static_cast<protocol::ByteCount>(d->Data.size())};
  }
  if (const auto* a = dynamic_cast<const wire::AckFrame*>(&f)) return wire::AckFrame(*a);
  // No copy is made here: the variant points at the caller's object and must not be used after it.
  return &f;
}

}  // namespace quic::logging
