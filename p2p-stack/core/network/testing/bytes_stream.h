#pragma once

// A stream over fixed input bytes, for tests of what reads and writes framed messages: it counts
// the bytes a reader took, so a test can tell that nothing beyond a message was consumed, and
// records what was written.

#include <cstddef>
#include <mutex>

#include "base/bytes.h"
#include "p2p-stack/core/network/mux.h"

namespace p2p::network::testing {

class BytesStream final : public MuxedStream {
 public:
  explicit BytesStream(base::Bytes input = {}) : input_(std::move(input)) {}

  base::Result<void> Close() override { return {}; }
  base::Result<void> CloseRead() override { return {}; }
  base::Result<void> CloseWrite() override { return {}; }
  // As many input bytes as fit, from where the last read stopped; base::kEOF once all are taken.
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<void> Reset() override { return {}; }
  base::Result<void> ResetWithError(StreamErrorCode) override { return {}; }
  base::Result<void> SetDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<void> SetReadDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<void> SetWriteDeadline(std::optional<base::Time>) override { return {}; }
  [[nodiscard]] base::Result<size_t> Write(std::span<const uint8_t> data) override;

  // Input bytes taken so far.
  [[nodiscard]] size_t Consumed() const;
  [[nodiscard]] base::Bytes Written() const;

 private:
  mutable std::mutex mu_;
  base::Bytes input_;
  size_t consumed_ = 0;
  base::Bytes written_;
};

}  // namespace p2p::network::testing
