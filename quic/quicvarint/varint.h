#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "quic/quicvarint/io.h"

namespace quic::quicvarint {

// QUIC variable-length integers (RFC 9000, section 16): the two top bits of the first byte give
// the length (1, 2, 4 or 8 bytes), the other bits the value, big-endian.
inline constexpr uint64_t kMax = (uint64_t{1} << 62) - 1;
inline constexpr uint64_t kMax1 = 63;
inline constexpr uint64_t kMax2 = 16383;
inline constexpr uint64_t kMax4 = 1073741823;

// The shortest encoding's length. A value above kMax is a programming error and stops the
// process.
[[nodiscard]] int Len(uint64_t v);

// Appends `v` in its shortest form; a value above kMax stops the process.
void Append(base::Bytes& buf, uint64_t v);

// Appends `v` in exactly `n` bytes (1, 2, 4 or 8), padding a longer form with zero value bytes
// after the length prefix. A bad `n`, or one shorter than Len(v), stops the process.
void AppendWithLen(base::Bytes& buf, uint64_t v, int n);

// Decodes one integer from the front of `b`: the value and the bytes it took. Empty input fails
// with ErrEOF(), input shorter than the announced length with ErrUnexpectedEOF().
// Non-minimal encodings are accepted.
[[nodiscard]] base::Result<std::pair<uint64_t, size_t>> Parse(base::ByteSpan b);

// Reads one integer byte by byte. An error of the first byte is returned as it is (ErrEOF() on
// an empty stream), and so is an error of any later byte.
[[nodiscard]] base::Result<uint64_t> Read(Reader& r);

}  // namespace quic::quicvarint
