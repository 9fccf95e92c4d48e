#pragma once

// Bulk transfers for the stack's tests: a pattern of bytes written, read back and compared by
// hash, so that lost, duplicated or reordered bytes show.

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "base/time.h"
#include "internal/util/conn.h"

namespace zerla::tcpip::testing {

// Writes `size` bytes of the pattern seeded `seed`; returns their hash.
[[nodiscard]] base::Result<uint64_t> WritePattern(util::Conn& conn, size_t size, uint64_t seed,
                                                  std::optional<base::Time> deadline);
// Reads until the end of the stream; returns the hash of what came and counts it in `size`.
[[nodiscard]] base::Result<uint64_t> ReadAll(util::Conn& conn, size_t& size,
                                             std::optional<base::Time> deadline);
// The hash WritePattern returns, without a connection.
[[nodiscard]] uint64_t PatternHash(size_t size, uint64_t seed);

// The same for kernel sockets (blocking descriptors).
[[nodiscard]] base::Result<uint64_t> WritePatternFd(int fd, size_t size, uint64_t seed);
[[nodiscard]] base::Result<uint64_t> ReadAllFd(int fd, size_t& size);

}  // namespace zerla::tcpip::testing
