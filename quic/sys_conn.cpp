/*
 * Prepares a datagram socket for QUIC and wraps it in a rawConn. wrapConn sets the order: buffers,
 * firewall mark, don't-fragment, then the choice of wrapper, which is told which of the earlier
 * steps worked. Trouble with buffers or mark is logged and setup goes on, while a don't-fragment
 * or wrapper failure ends it. A socket with control messages goes to newConn; another kind gets
 * basicConn, which moves one datagram per call. The small parsers for environment values and
 * kernel releases serve the feature checks.
 */
#include "quic/sys_conn.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "quic/internal/protocol/panic.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/utils/std_log.h"
#include "quic/packet_buffer.h"
#include "quic/sys_conn_df.h"
#include "quic/sys_conn_oob.h"

namespace quic {
namespace {

constexpr std::string_view kBufferDocs =
    "https://www.kernel.org/doc/html/latest/admin-guide/sysctl/net.html";

// Linux reports twice the value that was set, so sizes read here are not the ones passed to the
// setters.
base::Result<int> InspectBuffer(int fd, int option) {
  int size = 0;
  socklen_t len = sizeof(size);
  if (::getsockopt(fd, SOL_SOCKET, option, &size, &len) != 0) {
    return std::unexpected(SyscallError("getsockopt", errno));
  }
  return size;
}

// Both directions follow one recipe; only the option names and the word in the texts differ.
struct BufferKind {
  std::string_view word;  // "receive" or "send"
  int option;             // SO_RCVBUF / SO_SNDBUF
  int force_option;       // SO_RCVBUFFORCE / SO_SNDBUFFORCE
  base::Result<void> (PacketConn::*set)(int);
};

// Success is judged by the size read back. Say the socket starts at 208 kiB and the kernel limit
// is also 208 kiB: the plain setter ends at a reported 416 kiB, the forced option fails without
// the capability, and the error names 208, 32768 and 416 kiB.
base::Result<void> SetBuffer(PacketConn& conn, const BufferKind& kind) {
  const std::optional<int> fd = conn.Fd();
  // Without a descriptor nothing can be read back, so the setter's own result has to stand.
  if (!fd) return (conn.*kind.set)(kDesiredBufferSize);
  const auto& logger = utils::DefaultLogger();
  auto size = InspectBuffer(*fd, kind.option);
  if (!size) {
    return std::unexpected(
        base::Errorf("failed to determine {} buffer size: {}", kind.word, size.error()));
  }
  // A socket that is already large enough is left alone, so a bigger size is not reduced to the
  // target.
  if (*size >= kDesiredBufferSize) {
    logger.Debugf("Conn has {} buffer of {} kiB (wanted: at least {} kiB)", kind.word, *size / 1024,
                  kDesiredBufferSize / 1024);
    return {};
  }
  (void)(conn.*kind.set)(kDesiredBufferSize);
  // The setter's result is dropped because Linux caps an oversized request and still reports
  // success; only the new size tells whether it was enough.
  auto now = InspectBuffer(*fd, kind.option);
  if (now && *now < kDesiredBufferSize) {
    // Needs CAP_NET_ADMIN; without it the kernel limit stands.
    const int want = kDesiredBufferSize;
    (void)::setsockopt(*fd, SOL_SOCKET, kind.force_option, &want, sizeof(want));
    now = InspectBuffer(*fd, kind.option);
  }
  if (!now) {
    return std::unexpected(
        base::Errorf("failed to determine {} buffer size: {}", kind.word, now.error()));
  }
  // The starting size was below the target, so an equal value means nothing was gained. Partial
  // growth is handled separately because its text also gives the old size.
  if (*now == *size) {
    return std::unexpected(
        base::Error(fmt::format("failed to increase {} buffer size (wanted: {} kiB, got {} kiB)",
                                kind.word, kDesiredBufferSize / 1024, *now / 1024)));
  }
  if (*now < kDesiredBufferSize) {
    return std::unexpected(base::Error(fmt::format(
        "failed to sufficiently increase {} buffer size (was: {} kiB, wanted: {} kiB, got: {} "
        "kiB)",
        kind.word, *size / 1024, kDesiredBufferSize / 1024, *now / 1024)));
  }
  logger.Debugf("Increased {} buffer size to {} kiB", kind.word, *now / 1024);
  return {};
}

// Shared by both directions and all sockets, so the process prints at most one buffer warning.
std::once_flag buffer_warning_once;

void WarnBufferSize(const base::Error& err) {
  if (base::IsErrno(err, EBADF)) return;  // the socket is closed already
  // The variable is read inside the once block: the first failure settles the matter, and changing
  // the environment later has no effect.
  std::call_once(buffer_warning_once, [&] {
    if (EnvIsTrue("VELMORA_DISABLE_RECEIVE_BUFFER_WARNING")) return;
    utils::StdLog(fmt::format("{}. See {} for details.", err.Message(), kBufferDocs));
  });
}

// Fallback for sockets without control messages. Callers must heed its capabilities, because
// WritePacket panics when asked for segmentation or ECN instead of sending without them.
class basicConn final : public rawConn {
 public:
  basicConn(std::shared_ptr<PacketConn> conn, bool supports_df, bool mark_set)
      : conn_(std::move(conn)), supports_df_(supports_df), mark_set_(mark_set) {}

  base::Result<void> Close() override { return conn_->Close(); }
  [[nodiscard]] base::Endpoint LocalAddr() const override { return conn_->LocalAddr(); }
  base::Result<void> SetReadDeadline(base::Time deadline) override {
    return conn_->SetReadDeadline(deadline);
  }

  base::Result<receivedPacket> ReadPacket() override {
    // Each read takes a new buffer, since the returned packet owns it and may outlive the next
    // read.
    base::Buffer buffer = base::SharedBufferPool().Get(kPacketBufferSize);
    receivedPacket packet;
    auto n = conn_->ReadFrom(buffer.Data(), packet.remote_addr);
    if (!n) return std::unexpected(n.error());
    (void)buffer.SetLen(*n);
    packet.rcv_time = base::Time::clock::now();
    // The view is taken after the length is set and before the move gives the local handle away.
    packet.data = buffer.Data();
    packet.buffer = std::move(buffer);
    return packet;
  }

  base::Result<size_t> WritePacket(std::span<const uint8_t> b, const base::Endpoint& addr,
                                   base::Bytes& /*oob*/, uint16_t gso_size,
                                   protocol::ECN ecn) override {
    if (gso_size != 0) protocol::Panic("cannot use GSO with a basicConn");
    if (ecn != protocol::ECN::kUnsupported) protocol::Panic("cannot use ECN with a basicConn");
    return conn_->WriteTo(b, addr);
  }

  [[nodiscard]] connCapabilities capabilities() const override {
    return {.DF = supports_df_, .GSO = false, .ECN = false, .markSet = mark_set_};
  }

 private:
  std::shared_ptr<PacketConn> conn_;
  bool supports_df_;
  bool mark_set_;
};

}  // namespace

// One call per packet, for wrappers that do not override it. Once something has gone out the error
// is dropped: if the third of five packets fails the result is 2, and a caller that resumes at
// index 2 meets the error itself if it persists.
base::Result<size_t> rawConn::WritePackets(std::span<const base::ByteSpan> packets,
                                           const base::Endpoint& addr, base::Bytes& oob,
                                           protocol::ECN ecn) {
  size_t sent = 0;
  for (const base::ByteSpan packet : packets) {
    auto n = WritePacket(packet, addr, oob, 0, ecn);
    if (!n) {
      if (sent == 0) return std::unexpected(std::move(n).error());
      break;
    }
    ++sent;
  }
  return sent;
}

// The errno is kept as a cause so that isConnResetErr can match it, and the call name is attached
// for isPermissionError.
base::Error SyscallError(std::string_view call, int code) {
  base::Error cause = base::Errno(code);
  return base::Error::WithCauses(SyscallOp{std::string(call)},
                                 fmt::format("{}: {}", call, cause.Message()), {cause});
}

bool isConnResetErr(const base::Error& err) {
  return base::IsErrno(err, ECONNRESET) || base::IsErrno(err, ECONNREFUSED);
}

// The call name must match exactly, so an EPERM from setsockopt, as when a mark is refused, does
// not count.
bool isPermissionError(const base::Error& err) {
  const auto* op = err.As<SyscallOp>();
  return op != nullptr && op->name == "sendmsg" && base::IsErrno(err, EPERM);
}

// Matching is exact: "TRUE" and "True" count, while "tRUE", "yes" or a value with a leading space
// give nullopt, which EnvIsTrue takes as false.
std::optional<bool> ParseEnvBool(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string_view v(value);
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

bool EnvIsTrue(const char* name) { return ParseEnvBool(std::getenv(name)).value_or(false); }

// The second non-digit ends the scan before `index` could pass the array. For "5.15.0-91" the
// first dot moves on from 5, the second stops after 15; "6" alone gives 6 and 0.
std::pair<int, int> ParseKernelRelease(std::string_view release) {
  int numbers[2] = {0, 0};
  int index = 0;
  for (char c : release) {
    if (c >= '0' && c <= '9') {
      numbers[index] = numbers[index] * 10 + (c - '0');
    } else if (++index == 2) {
      break;
    }
  }
  return {numbers[0], numbers[1]};
}

// A failure reads as version 0.0, which the checks for major version 5 or later treat as too old,
// so the optional features stay off.
std::pair<int, int> kernelVersion() {
  utsname uts{};
  if (::uname(&uts) != 0) return {0, 0};
  return ParseKernelRelease(uts.release);
}

int KernelMajor() {
  static const int major = kernelVersion().first;
  return major;
}

base::Result<void> setReceiveBuffer(PacketConn& conn) {
  return SetBuffer(conn, {"receive", SO_RCVBUF, SO_RCVBUFFORCE, &PacketConn::SetReadBuffer});
}

base::Result<void> setSendBuffer(PacketConn& conn) {
  return SetBuffer(conn, {"send", SO_SNDBUF, SO_SNDBUFFORCE, &PacketConn::SetWriteBuffer});
}

base::Result<void> setSocketMark(int fd, uint32_t mark) {
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0) {
    return std::unexpected(SyscallError("setsockopt", errno));
  }
  return {};
}

std::unique_ptr<rawConn> NewBasicConn(std::shared_ptr<PacketConn> conn, bool supports_df,
                                      bool mark_set) {
  return std::make_unique<basicConn>(std::move(conn), supports_df, mark_set);
}

base::Result<std::unique_ptr<rawConn>> wrapConn(std::shared_ptr<PacketConn> conn) {
  const auto& logger = utils::DefaultLogger();
  // `conn` must not be null. A small buffer costs throughput but does not prevent operation, so
  // both results only lead to a warning.
  if (auto set = setReceiveBuffer(*conn); !set) WarnBufferSize(set.error());
  if (auto set = setSendBuffer(*conn); !set) WarnBufferSize(set.error());
  // Both stay false for a socket without a descriptor, since neither option can be set on it.
  bool supports_df = false;
  bool mark_set = false;
  if (const std::optional<int> fd = conn->Fd()) {
    if (auto marked = setSocketMark(*fd, kSocketMark); !marked) {
      // Logged where operators look: without the mark, carrier packets enter the tunnel.
      utils::StdLog(fmt::format("Failed to set socket mark: {}", marked.error().Message()));
    } else {
      mark_set = true;
    }
    // Unlike a missing mark, a don't-fragment failure ends the setup.
    if (conn->LocalAddr().IsValid()) {
      auto df = setDF(*fd, logger);
      if (!df) return std::unexpected(df.error());
      supports_df = *df;
    }
  }
  // The cast yields a second owner, so `conn` is still intact for the fallback when the result is
  // null.
  if (auto oob = std::dynamic_pointer_cast<OOBCapablePacketConn>(conn)) {
    auto wrapped = newConn(std::move(oob), supports_df, mark_set);
    if (!wrapped) return std::unexpected(wrapped.error());
    return std::unique_ptr<rawConn>(std::move(*wrapped));
  }
  logger.Infof(
      "PacketConn is not a plain UDP socket; UDP optimizations (batch reads, segmentation "
      "offload, ECN) are disabled");
  return NewBasicConn(std::move(conn), supports_df, mark_set);
}

}  // namespace quic
