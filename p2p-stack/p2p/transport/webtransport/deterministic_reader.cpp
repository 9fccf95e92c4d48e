/*
 * Expands a seed and salt into two fixed byte streams at construction, then serves reads by
 * copying from one of them and advancing its position.
 */
#include "p2p-stack/p2p/transport/webtransport/deterministic_reader.h"

#include <algorithm>
#include <string_view>

#include "base/error.h"
#include "quic/hkdf.h"

namespace p2p::webtransport {
namespace {

// 19 and 12 ASCII characters; see the class comment before changing either.
constexpr std::string_view kLabel = "zerla webtransport!";
constexpr std::string_view kSingleByteSuffix = " single byte";
// Catches an accidental change of length at compile time, though not an edit that keeps the
// length.
static_assert(kLabel.size() == 19 && kSingleByteSuffix.size() == 12);

// HKDF-Expand yields at most 255 blocks of the hash's size.
constexpr size_t kMaxStreamBytes = 255 * 32;

// Produces the whole stream at once, so later reads are plain copies; a different info string
// gives an unrelated stream.
base::Bytes Expand(base::ByteSpan seed, base::ByteSpan salt, std::string_view info) {
  base::Bytes out(kMaxStreamBytes);
  ::quic::Hkdf(::quic::Hash::kSHA256, seed, salt, base::AsSpan(info), out);
  return out;
}

}  // namespace

DeterministicReader::DeterministicReader(base::ByteSpan seed, base::ByteSpan salt)
    : main_{.bytes = Expand(seed, salt, kLabel)},
      single_byte_{.bytes =
                       Expand(seed, salt, std::string(kLabel) + std::string(kSingleByteSuffix))} {}

base::Result<void> DeterministicReader::Read(std::span<uint8_t> out) {
  return ReadFrom(out.size() == 1 ? single_byte_ : main_, out);
}

base::Result<void> DeterministicReader::ReadFrom(Stream& stream, std::span<uint8_t> out) {
  // Subtracting cannot wrap, because read stays at or below the stream's size. A refused read
  // consumes nothing, so a shorter one may still succeed.
  if (out.size() > stream.bytes.size() - stream.read) {
    return std::unexpected(base::Error("hkdf: entropy limit reached"));
  }
  std::copy_n(stream.bytes.begin() + static_cast<ptrdiff_t>(stream.read), out.size(), out.begin());
  stream.read += out.size();
  return {};
}

}  // namespace p2p::webtransport
