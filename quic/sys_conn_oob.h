#pragma once

#include <sys/socket.h>

#include <array>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/result.h"
#include "quic/sys_conn.h"

namespace quic {

// Datagrams per batch read.
inline constexpr size_t kBatchSize = 8;
// Room per record under receive offload: the largest UDP payload.
inline constexpr size_t kGROBufferSize = 65536;
static_assert(kBatchSize < 256, "the read position is 8 bits wide");
// Datagrams handed to one sendmmsg where segmentation offload is missing.
inline constexpr size_t kWriteBatch = 32;
// Control-message room per record.
inline constexpr size_t kControlBufferSize = 128;

// The source-address control message that makes a reply leave from `info.addr` (IP_PKTINFO or
// IPV6_PKTINFO); empty when the address is absent.
[[nodiscard]] base::Bytes OOB(const PacketInfo& info);

// Walks the control messages of one received datagram and fills `ecn` and `info` from them,
// and `segment_size` (when given) with the size of the datagrams that receive offload coalesced,
// 0 for a single datagram. Fails on a malformed message chain.
[[nodiscard]] base::Result<void> ParseControlMessages(std::span<const uint8_t> control,
                                                      protocol::ECN& ecn, PacketInfo& info,
                                                      uint16_t* segment_size = nullptr);

// Whether segmentation offload may be used on `fd` under kernel major version `kernel_major`.
[[nodiscard]] bool isGSOEnabled(int fd, int kernel_major);
// Turns receive offload on for `fd` where kernel major version `kernel_major` has it (5.0 on);
// false when it stays off.
[[nodiscard]] bool enableGRO(int fd, int kernel_major);
// Sets the integer socket option `option` of `level` to 1; false when the kernel refuses.
bool SetIntOption(int fd, int level, int option);
// Whether ECN may be used under kernel major version `kernel_major`.
[[nodiscard]] bool isECNEnabled(int kernel_major);
[[nodiscard]] bool isECNDisabledUsingEnv();

// Turns on ECN, (for a socket bound to an unspecified address) packet-info reception and, with
// `try_gro` where the kernel has it, receive offload on `conn` and wraps it for batch reads and
// control-message writes.
[[nodiscard]] base::Result<std::unique_ptr<rawConn>> newConn(
    std::shared_ptr<OOBCapablePacketConn> conn, bool supports_df, bool mark_set,
    bool try_gro = true);

}  // namespace quic
