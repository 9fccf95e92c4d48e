#pragma once

// A read buffer in front of a raw connection, so that the two-byte length prefixes of the Noise
// framing do not each cost a system call. Reads at least as large as the buffer bypass it.
// Not thread-safe: the session's read lock guards it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "p2p-stack/core/network/security.h"

namespace p2p::noise {

class BufferedReader {
 public:
  // `conn` is shared with the session that reads through this.
  BufferedReader(std::shared_ptr<network::RawConn> conn, size_t size);

  // Some bytes: buffered ones first, else one read of the connection; base::kEOF at the end of
  // the stream.
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> out);
  // Exactly out.size() bytes. The end of stream before any byte is base::kEOF, after some it is
  // "unexpected EOF".
  [[nodiscard]] base::Result<void> ReadFull(std::span<uint8_t> out);

 private:
  std::shared_ptr<network::RawConn> conn_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace p2p::noise
