#pragma once

// The identify wire: each Identify message part goes with its length as an unsigned varint in
// front; a reader takes parts of at most kMaxMessageSize bytes until the writer closes, merging
// them by protobuf rules (a single field replaces, a repeated one appends), at most kMaxParts.
// Threading: the calls block on the stream; one reader or writer per stream at a time.

#include <cstddef>

#include "base/result.h"
#include "p2p-stack/core/network/mux.h"
#include "p2p-stack/p2p/protocol/identify/pb/identify.pb.h"

namespace p2p::identify {

inline constexpr size_t kMaxMessageSize = 8192;
// Parts a reader accepts before the end of the stream.
inline constexpr int kMaxParts = 9;
// A message with a signed record and more bytes than this goes as two parts, the record alone in
// the second, so that a reader with a small part limit still gets the rest.
inline constexpr size_t kLegacyIDSize = 2048;

// Reads parts until the end of the stream and merges them. Fails with "too many parts" when a
// tenth part arrives, on a part over kMaxMessageSize bytes, on a stream cut inside a part and on
// a part that does not decode.
[[nodiscard]] base::Result<::identify::pb::Identify> ReadIdentifyMsg(network::MuxedStream& s);

// Writes `msg` as one part, or as two when it carries a signed record and exceeds kLegacyIDSize.
[[nodiscard]] base::Result<void> writeChunkedIdentifyMsg(network::MuxedStream& s,
                                                         const ::identify::pb::Identify& msg);

}  // namespace p2p::identify
