#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "base/bytes.h"
#include "base/result.h"
#include "quic/quicvarint/io.h"

namespace quic::http3::testing {

// Bytes as a source that hands out at most `chunk` bytes a read and counts what it delivered,
// so a test sees how far a parser read.
class ByteSource final : public quicvarint::Source {
 public:
  explicit ByteSource(base::Bytes data, size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}

  base::Result<size_t> Read(std::span<uint8_t> p) override {
    if (pos_ == data_.size()) return std::unexpected(quicvarint::ErrEOF());
    const size_t n = std::min({p.size(), data_.size() - pos_, chunk_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, p.begin());
    pos_ += n;
    return n;
  }

  [[nodiscard]] size_t consumed() const { return pos_; }

 private:
  base::Bytes data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// A sink that keeps what it is given.
class ByteSink final : public quicvarint::Sink {
 public:
  base::Result<size_t> Write(base::ByteSpan p) override {
    data.insert(data.end(), p.begin(), p.end());
    return p.size();
  }
  base::Bytes data;
};

}  // namespace quic::http3::testing
