#pragma once

#include "quic/internal/protocol/params.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {

// The most data bytes that fit max_size bytes after `header` bytes of fixed fields, when a
// Length field of the data's own size follows the header (with_length) or none does.
[[nodiscard]] inline protocol::ByteCount MaxDataLenAfter(protocol::ByteCount header,
                                                         bool with_length,
                                                         protocol::ByteCount max_size) {
  if (with_length) header += 1;  // the Length field takes at least one byte
  if (header > max_size) return 0;
  const protocol::ByteCount room = max_size - header;
  if (!with_length) return room;
  // A Length field longer than the one byte counted eats into the data; at most 7 steps back.
  protocol::ByteCount max_data = room;
  while (max_data > 0 && max_data + quicvarint::Len(static_cast<uint64_t>(max_data)) > room + 1) {
    --max_data;
  }
  return max_data;
}

}  // namespace quic::wire
