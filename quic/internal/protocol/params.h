#pragma once

#include <cstddef>
#include <cstdint>

#include "base/time.h"

namespace quic::protocol {

// A count of bytes: sizes, offsets, windows. Signed so that -1 can mean "not set" where a
// caller says so.
using ByteCount = int64_t;

// The largest value a variable-length integer holds, hence the largest byte count.
inline constexpr ByteCount kMaxByteCount = (ByteCount{1} << 62) - 1;
inline constexpr uint64_t kMaxVarInt = (uint64_t{1} << 62) - 1;
inline constexpr ByteCount kInvalidByteCount = -1;

inline constexpr int kMaxConnIDLen = 20;
// The shortest destination connection ID a client picks for its first Initial.
inline constexpr int kMinConnectionIDLenInitial = 8;
inline constexpr int kStatelessResetTokenLen = 16;
// The integrity tag that ends a Retry packet.
inline constexpr size_t kRetryIntegrityTagLen = 16;

// The largest stream count the stream-count transport parameters can announce.
inline constexpr int64_t kMaxStreamCount = int64_t{1} << 60;

// The largest UDP payload handled; also the size of pooled packet and STREAM-frame buffers.
inline constexpr ByteCount kMaxPacketBufferSize = 1452;
// Datagram size assumed before path MTU discovery.
inline constexpr ByteCount kInitialPacketSize = 1280;
// Smallest datagram carrying an Initial; smallest acceptable max_udp_payload_size.
inline constexpr ByteCount kMinInitialPacketSize = 1200;

inline constexpr uint8_t kDefaultAckDelayExponent = 3;
inline constexpr uint8_t kMaxAckDelayExponent = 20;
inline constexpr base::Duration kDefaultMaxAckDelay = base::milliseconds(25);
inline constexpr base::Duration kMaxMaxAckDelay = base::milliseconds(16383);
inline constexpr uint64_t kDefaultActiveConnectionIDLimit = 2;
inline constexpr base::Duration kMinRemoteIdleTimeout = base::seconds(5);

inline constexpr base::Duration kDefaultInitialRTT = base::milliseconds(100);
inline constexpr base::Duration kTimerGranularity = base::milliseconds(1);

}  // namespace quic::protocol
