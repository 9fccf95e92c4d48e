/*
 * Serves reads from a fixed input through an advancing offset and appends writes to a separate
 * buffer, so written bytes are never read back. One mutex guards both sides.
 */
#include "p2p-stack/core/network/testing/bytes_stream.h"

#include <algorithm>

#include "base/error.h"

namespace p2p::network::testing {

base::Result<size_t> BytesStream::Read(std::span<uint8_t> buf) {
  std::lock_guard lock(mu_);
  // Tested before the buffer size, so even an empty buffer gets the end of stream here.
  if (consumed_ == input_.size()) return std::unexpected(base::kEOF);
  const size_t n = std::min(buf.size(), input_.size() - consumed_);
  std::copy_n(input_.begin() + static_cast<ptrdiff_t>(consumed_), n, buf.begin());
  consumed_ += n;
  return n;
}

base::Result<size_t> BytesStream::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  written_.insert(written_.end(), data.begin(), data.end());
  return data.size();
}

size_t BytesStream::Consumed() const {
  std::lock_guard lock(mu_);
  return consumed_;
}

base::Bytes BytesStream::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

}  // namespace p2p::network::testing
