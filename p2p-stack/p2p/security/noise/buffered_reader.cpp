/*
 * Serves small reads from a fixed buffer over a raw connection, refilling it only when start_
 * meets end_, and builds exact-length reads on top.
 */
#include "p2p-stack/p2p/security/noise/buffered_reader.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace p2p::noise {

BufferedReader::BufferedReader(std::shared_ptr<network::RawConn> conn, size_t size)
    : conn_(std::move(conn)), buf_(size) {}

base::Result<size_t> BufferedReader::Read(std::span<uint8_t> out) {
  if (out.empty()) return 0;
  if (start_ == end_) {
    // Skips the copy when `out` could hold a whole buffer; nothing is buffered here, so no bytes
    // are overtaken.
    if (out.size() >= buf_.size()) return conn_->Read(out);
    auto n = conn_->Read(buf_);
    if (!n) return n;
    start_ = 0;
    end_ = *n;
    if (end_ == 0) return 0;
  }
  const size_t take = std::min(out.size(), end_ - start_);
  std::copy_n(buf_.begin() + static_cast<long>(start_), take, out.begin());
  start_ += take;
  return take;
}

base::Result<void> BufferedReader::ReadFull(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    auto n = Read(out.subspan(done));
    const bool ended = n.has_value() ? *n == 0 : n.error().Is(base::kEOF);
    if (!n.has_value() && !ended) return std::unexpected(n.error());
    if (ended) {
      // An end before the first byte is a plain EOF; after 5 of 16 bytes it is an "unexpected EOF"
      // error.
      if (done == 0) return std::unexpected(base::kEOF);
      return std::unexpected(
          base::Error(fmt::format("unexpected EOF after {} of {} bytes", done, out.size())));
    }
    done += *n;
  }
  return {};
}

}  // namespace p2p::noise
