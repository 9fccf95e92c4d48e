#pragma once

#include <cstddef>
#include <cstdint>

#include <google/protobuf/message_lite.h>

#include "base/buffer_pool.h"
#include "base/result.h"
#include "p2p-stack/core/network/mux.h"

namespace p2p::circuitv2 {

// The largest message every reader of the relay, hole-punching and AutoNAT protocols accepts.
inline constexpr size_t kMaxMessageSize = 4096;

// "message too large": a length above the reader's maximum, refused before any payload byte.
extern const base::Error& ErrMessageTooLarge;

// Reads messages framed by an unsigned-varint length from a stream, taking no byte beyond the
// message it returns: a relayed connection's own bytes follow the exchange on the same stream, so
// nothing buffers ahead. `stream` outlives the reader. Not thread-safe.
class DelimitedReader {
 public:
  // Borrows a buffer of `max_size` bytes from the process-wide pool.
  DelimitedReader(network::MuxedStream& stream, size_t max_size);
  ~DelimitedReader();
  DelimitedReader(const DelimitedReader&) = delete;
  DelimitedReader& operator=(const DelimitedReader&) = delete;

  // One read of exactly one byte.
  [[nodiscard]] base::Result<uint8_t> ReadByte();
  // Reads the length a byte at a time (varint errors as they come), refuses one above the
  // maximum, reads exactly that many bytes (a short stream fails) and decodes them into `msg`.
  [[nodiscard]] base::Result<void> ReadMsg(google::protobuf::MessageLite& msg);
  // Returns the buffer to the pool; later calls do nothing, and ReadMsg then fails.
  void Close();

 private:
  network::MuxedStream& stream_;
  size_t max_size_;
  // Its capacity is that of the pool's size class, which may exceed `max_size_`.
  base::Buffer buf_;
};

// Writes messages in the same framing. `stream` outlives the writer.
class DelimitedWriter {
 public:
  explicit DelimitedWriter(network::MuxedStream& stream) : stream_(stream) {}
  // The varint length of `msg`'s encoding, then the encoding, in one write. The size is not
  // checked: the reader on the other side enforces its maximum.
  [[nodiscard]] base::Result<void> WriteMsg(const google::protobuf::MessageLite& msg);

 private:
  network::MuxedStream& stream_;
};

}  // namespace p2p::circuitv2
