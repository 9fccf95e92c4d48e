/*
 * Two frames with the same layout, a type byte and 8 raw bytes, share one writer and one parser
 * template here. The public functions only choose the type byte or the frame struct. Parsing
 * starts after the type, which the caller must already have consumed.
 */
#include "quic/internal/wire/path_frames.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace quic::wire {
namespace {

constexpr uint8_t kTypePathChallenge = 0x1a;
constexpr uint8_t kTypePathResponse = 0x1b;

// Pushing the type as a plain byte gives the same result as a varint, because both types are below
// 64.
void AppendPathData(base::Bytes& b, uint8_t type, const std::array<uint8_t, 8>& data) {
  b.push_back(type);
  b.insert(b.end(), data.begin(), data.end());
}

template <typename F>
base::Result<F> ParsePathData(FrameReader& r) {
  auto data = r.ReadBytes(8);
  if (!data) return std::unexpected(data.error());
  F frame;
  // The copy does not check its target's size; it relies on ReadBytes(8) yielding exactly what
  // Data holds.
  std::ranges::copy(*data, frame.Data.begin());
  return frame;
}

}  // namespace

base::Result<void> PathChallengeFrame::Append(base::Bytes& b, protocol::Version) const {
  AppendPathData(b, kTypePathChallenge, Data);
  return {};
}
protocol::ByteCount PathChallengeFrame::Length(protocol::Version) const { return 1 + 8; }
std::string PathChallengeFrame::String() const {
  return fmt::format("&wire.PathChallengeFrame{{Data: {}}}", base::HexPrefixed(Data));
}

base::Result<void> PathResponseFrame::Append(base::Bytes& b, protocol::Version) const {
  AppendPathData(b, kTypePathResponse, Data);
  return {};
}
protocol::ByteCount PathResponseFrame::Length(protocol::Version) const { return 1 + 8; }
std::string PathResponseFrame::String() const {
  return fmt::format("&wire.PathResponseFrame{{Data: {}}}", base::HexPrefixed(Data));
}

base::Result<PathChallengeFrame> ParsePathChallengeFrame(FrameReader& r) {
  return ParsePathData<PathChallengeFrame>(r);
}

base::Result<PathResponseFrame> ParsePathResponseFrame(FrameReader& r) {
  return ParsePathData<PathResponseFrame>(r);
}

}  // namespace quic::wire
