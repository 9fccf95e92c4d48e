#pragma once

// Fixed input for fuzzing readers: hands out its bytes in short reads of varying size, which
// exercises a reader's reassembly, then base::kEOF.

#include <algorithm>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace p2p::network::testing {

class BytesSource {
 public:
  explicit BytesSource(base::ByteSpan data) : data_(data) {}
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf) {
    if (data_.empty()) return std::unexpected(base::kEOF);
    const size_t n = std::min({buf.size(), data_.size(), 1 + data_.size() % 7});
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  base::ByteSpan data_;
};

}  // namespace p2p::network::testing
