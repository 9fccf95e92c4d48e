#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/endpoint.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/received_packet.h"

namespace quic {

// What a wrapped socket can do.
struct connCapabilities {
  bool DF = false;   // don't-fragment is set
  bool GSO = false;  // segmentation offload usable
  bool ECN = false;  // ECN marks may be sent and are read
  // The firewall mark is on the socket. Without it the host's policy routing sends carrier
  // packets into the tunnel, so a data plane may refuse to start.
  bool markSet = false;
  // Receive offload is on: one read may carry several datagrams, which are split again.
  bool GRO = false;
};

// A datagram socket the QUIC layer can run on. Implementations say what they offer: Fd() gives
// descriptor access for socket options, nullopt where there is none.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual base::Result<void> Close() = 0;
  [[nodiscard]] virtual base::Endpoint LocalAddr() const = 0;
  // Reads one datagram into `buf`; returns its length and fills `from`.
  [[nodiscard]] virtual base::Result<size_t> ReadFrom(std::span<uint8_t> buf,
                                                      base::Endpoint& from) = 0;
  // A read blocked now or later ends with base::kDeadlineExceeded once `deadline` has come; the
  // socket stays usable. base::Time::max() clears it.
  virtual base::Result<void> SetReadDeadline(base::Time deadline) = 0;
  [[nodiscard]] virtual base::Result<size_t> WriteTo(std::span<const uint8_t> b,
                                                     const base::Endpoint& to) = 0;
  // Fails for a socket whose buffer sizes cannot be set.
  virtual base::Result<void> SetReadBuffer(int bytes) = 0;
  virtual base::Result<void> SetWriteBuffer(int bytes) = 0;
  [[nodiscard]] virtual std::optional<int> Fd() const { return std::nullopt; }
};

// A UDP socket with control messages and batch reads.
class OOBCapablePacketConn : public PacketConn {
 public:
  // recvmmsg: fills up to msgs.size() records; returns how many.
  [[nodiscard]] virtual base::Result<int> ReadBatch(std::span<mmsghdr> msgs, int flags) = 0;
  // sendmsg with the control bytes `oob`.
  [[nodiscard]] virtual base::Result<size_t> WriteMsgUDP(std::span<const uint8_t> b,
                                                         std::span<const uint8_t> oob,
                                                         const base::Endpoint& to) = 0;
  // sendmmsg: sends msgs in order; returns how many went out, failing only when the first
  // could not.
  [[nodiscard]] virtual base::Result<int> WriteBatch(std::span<mmsghdr> msgs) = 0;
};

// The socket as the QUIC layer sees it.
// Threading: ReadPacket has one caller (the receive task); WritePacket may be called from any
// task; it appends to `oob` only within the call and restores its length before returning.
class rawConn {
 public:
  virtual ~rawConn() = default;
  virtual base::Result<void> Close() = 0;
  [[nodiscard]] virtual base::Endpoint LocalAddr() const = 0;
  [[nodiscard]] virtual base::Result<receivedPacket> ReadPacket() = 0;
  // True while datagrams of the last socket read are still to be handed out by ReadPacket,
  // which then returns without a system call: the reader's batch is not complete yet.
  [[nodiscard]] virtual bool Buffered() const { return false; }
  virtual base::Result<void> SetReadDeadline(base::Time deadline) = 0;
  // Sends `b` to `addr`, `oob` (the caller's control bytes; their spare capacity takes the
  // segment-size and ECN messages), split by the kernel into `gso_size` segments when non-zero.
  [[nodiscard]] virtual base::Result<size_t> WritePacket(std::span<const uint8_t> b,
                                                         const base::Endpoint& addr,
                                                         base::Bytes& oob, uint16_t gso_size,
                                                         protocol::ECN ecn) = 0;
  // Sends each of `packets` as WritePacket would without a segment size, in order, in as few
  // system calls as the socket allows (sendmmsg where it has it). Returns how many went out
  // before the first that failed, failing only when the first one did.
  [[nodiscard]] virtual base::Result<size_t> WritePackets(std::span<const base::ByteSpan> packets,
                                                          const base::Endpoint& addr,
                                                          base::Bytes& oob, protocol::ECN ecn);
  [[nodiscard]] virtual connCapabilities capabilities() const = 0;
};

// The name of the failed system call, carried by the errors of our sockets.
struct SyscallOp {
  std::string name;
};
// "<call>: <errno text>", wrapping base::Errno(code) and carrying SyscallOp{call}.
[[nodiscard]] base::Error SyscallError(std::string_view call, int code);

// True for an error that is or wraps ECONNRESET or ECONNREFUSED.
[[nodiscard]] bool isConnResetErr(const base::Error& err);
// True for EPERM from sendmsg (a firewall that refused the packet).
[[nodiscard]] bool isPermissionError(const base::Error& err);

// Boolean environment values: true for "1", "t", "T", "TRUE", "true", "True", false for their
// opposites, nullopt (not set) for anything else or an absent variable.
[[nodiscard]] std::optional<bool> ParseEnvBool(const char* value);
// True when the variable `name` parses as true.
[[nodiscard]] bool EnvIsTrue(const char* name);

// Major and minor number of a kernel release text ("5.15.0-91" gives 5 and 15).
[[nodiscard]] std::pair<int, int> ParseKernelRelease(std::string_view release);
// The running kernel's version; 0, 0 when uname fails.
[[nodiscard]] std::pair<int, int> kernelVersion();
// The kernel major number, read once per process.
[[nodiscard]] int KernelMajor();

// The firewall mark of every QUIC socket: the host's policy routing sends unmarked packets into
// the tunnel.
inline constexpr uint32_t kSocketMark = 10000;
inline constexpr int kDesiredBufferSize = 32 << 20;

// Prepares `conn` (buffers, mark, don't-fragment, ECN and packet info) and wraps it. A mark
// that cannot be set is logged as a warning and shows as `markSet` false in the capabilities.
[[nodiscard]] base::Result<std::unique_ptr<rawConn>> wrapConn(std::shared_ptr<PacketConn> conn);

// Socket preparation steps, exposed for tests.
[[nodiscard]] base::Result<void> setReceiveBuffer(PacketConn& conn);
[[nodiscard]] base::Result<void> setSendBuffer(PacketConn& conn);
[[nodiscard]] base::Result<void> setSocketMark(int fd, uint32_t mark);

// A wrapper over a datagram socket without control messages.
[[nodiscard]] std::unique_ptr<rawConn> NewBasicConn(std::shared_ptr<PacketConn> conn,
                                                    bool supports_df, bool mark_set);

}  // namespace quic
