/*
 * Builds connection IDs from given or random bytes and prints them as hex. Random IDs are drawn
 * into a zeroed buffer and pass through ParseConnectionID, which copies them into a zero-filled ID
 * and so keeps the unused bytes zero.
 */
#include "quic/internal/protocol/connection_id.h"

#include <algorithm>

#include "base/random.h"
#include "quic/internal/protocol/panic.h"

namespace quic::protocol {
namespace {

std::string HexOrEmpty(base::ByteSpan b) {
  if (b.empty()) return "(empty)";
  std::string out;
  out.reserve(2 * b.size());
  for (uint8_t c : b) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

}  // namespace

std::string ConnectionID::String() const { return HexOrEmpty(Span()); }

ConnectionID ParseConnectionID(base::ByteSpan b) {
  if (b.size() > kMaxConnIDLen) Panic("invalid conn id length");
  ConnectionID id;
  std::ranges::copy(b, id.bytes_.begin());
  id.len_ = static_cast<uint8_t>(b.size());
  return id;
}

ConnectionID GenerateConnectionID(int n) {
  if (n < 0 || n > kMaxConnIDLen) Panic("invalid conn id length");
  std::array<uint8_t, kMaxConnIDLen> buf{};
  const auto used = std::span(buf).first(static_cast<size_t>(n));
  base::SecureRandom(used);
  return ParseConnectionID(used);
}

ConnectionID GenerateConnectionIDForInitial() {
  uint8_t r = 0;
  base::SecureRandom(std::span(&r, 1));
  // 20 - 8 + 1 gives 13 lengths, so r % 13 adds 0 to 12; r = 255 adds 8, for 16 bytes.
  constexpr int kSpread = kMaxConnIDLen - kMinConnectionIDLenInitial + 1;
  return GenerateConnectionID(kMinConnectionIDLenInitial + r % kSpread);
}

std::string ArbitraryLenConnectionID::String() const { return HexOrEmpty(bytes_); }

}  // namespace quic::protocol
