/*
 * Turns the asynchronous operations of a wsStream into blocking Read, Write and Close calls. Read
 * and Write fill a shared operation object, hand it to the stream and wait on its done event under
 * a movable deadline. An operation that outlives its deadline stays in pendingRead_ or
 * pendingWrite_, and the next call that needs the stream in that direction must settle it before
 * starting another. NewConn picks a plain Conn or a scopedConn, and the close sequence runs once,
 * started by Close or by the destructor.
 */
#include "p2p-stack/p2p/transport/websocket/conn.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/select.h"
#include "p2p-stack/p2p/transport/websocket/addrs.h"
#include "p2p-stack/p2p/transport/websocket/log.h"

namespace p2p::websocket {
namespace {

// The most one read asks of the I/O task: a caller's larger buffer gets no more per call.
constexpr size_t kMaxReadChunk = 64 * 1024;

// Carried inside the error so that callers can tell a passed deadline from a broken connection;
// the connection stays usable after it.
struct ioTimeout {
  [[nodiscard]] bool Timeout() const { return true; }
  [[nodiscard]] bool Temporary() const { return true; }
};

base::Error ErrDeadline() { return base::Error(ioTimeout{}, "i/o timeout"); }

std::optional<multiaddr::Multiaddr> ConnAddr(const std::string& text, bool secure,
                                             const char* bug) {
  auto addr = ParseWebsocketNetAddr(NewAddrWithScheme(text, secure));
  if (addr) return *addr;
  logger().Error(bug, {{"addr", text}, {"error", addr.error().Message()}});
  return std::nullopt;
}

// A Conn over a shared listener's connection, which came with its resource scope: the
// connection is that scope too, as the upgrader's listener expects.
class scopedConn final : public Conn, public network::ConnManagementScope {
 public:
  scopedConn(std::shared_ptr<wsStream> stream, bool secure, std::shared_ptr<network::RawConn> under,
             multiaddr::Multiaddr laddr, multiaddr::Multiaddr raddr,
             std::shared_ptr<network::ConnManagementScope> scope)
      : Conn(std::move(stream), secure, std::move(under), std::move(laddr), std::move(raddr)),
        scope_(std::move(scope)) {}

  base::Result<std::shared_ptr<network::ResourceScopeSpan>> BeginSpan() override {
    return scope_->BeginSpan();
  }
  void Done() override { scope_->Done(); }
  std::shared_ptr<network::PeerScope> PeerScope() override { return scope_->PeerScope(); }
  void ReleaseMemory(int64_t size) override { scope_->ReleaseMemory(size); }
  base::Result<void> ReserveMemory(int64_t size, uint8_t priority) override {
    return scope_->ReserveMemory(size, priority);
  }
  base::Result<void> SetPeer(const peer::ID& p) override { return scope_->SetPeer(p); }
  network::ScopeStat Stat() const override { return scope_->Stat(); }

 private:
  // The same object as the base's under_. This reference is released before ~Conn runs Close, but
  // under_ still keeps the object alive for that.
  const std::shared_ptr<network::ConnManagementScope> scope_;
};

}  // namespace

std::shared_ptr<Conn> Conn::NewConn(std::shared_ptr<wsStream> stream, bool secure,
                                    std::shared_ptr<network::RawConn> under) {
  // Both addresses are settled before a Conn exists, so LocalMultiaddr and RemoteMultiaddr have no
  // failure to report later.
  auto laddr = ConnAddr(stream->LocalAddress(), secure, "BUG: invalid localaddr on websocket conn");
  if (!laddr) return nullptr;
  auto raddr =
      ConnAddr(stream->RemoteAddress(), secure, "BUG: invalid remoteaddr on websocket conn");
  if (!raddr) return nullptr;
  if (auto scope = std::dynamic_pointer_cast<network::ConnManagementScope>(under)) {
    return std::make_shared<scopedConn>(std::move(stream), secure, std::move(under),
                                        std::move(*laddr), std::move(*raddr), std::move(scope));
  }
  // Plain new, because make_shared cannot reach the protected constructor.
  return std::shared_ptr<Conn>(
      new Conn(std::move(stream), secure, std::move(under), std::move(*laddr), std::move(*raddr)));
}

Conn::Conn(std::shared_ptr<wsStream> stream, bool secure, std::shared_ptr<network::RawConn> under,
           multiaddr::Multiaddr laddr, multiaddr::Multiaddr raddr)
    : stream_(std::move(stream)),
      secure_(secure),
      under_(std::move(under)),
      laddr_(std::move(laddr)),
      raddr_(std::move(raddr)) {}

// Waits for the I/O task if nobody has closed yet, so dropping the last reference can block.
Conn::~Conn() { (void)Close(); }

void Conn::deadline::Set(std::optional<base::Time> t) {
  {
    std::lock_guard lock(mu);
    at = t;
  }
  // Raised after mu is released, so that a woken waiter can read the new time at once.
  changed.Raise();
}

// Loops because a wake may come from a moved deadline as well as from the operation, and reads the
// deadline afresh each round. A finished operation wins over a passed deadline, since done is
// tested first.
bool Conn::deadline::Wait(const streamOp& op) {
  base::Clock& clock = base::RealClock();
  while (!op.done.IsFired()) {
    std::optional<base::Time> until;
    {
      std::lock_guard lock(mu);
      until = at;
    }
    // The operation may have finished since the loop's test, so done is asked once more before a
    // timeout is reported.
    if (until && *until <= clock.Now()) return op.done.IsFired();
    base::Select select;
    select.OnEvent(op.done, [] {}).OnSignal(changed, [] {});
    if (until) select.OnDeadline(clock, *until, [] {});
    select.Wait();
  }
  return true;
}

base::Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  std::lock_guard lock(readLock_);
  // Leftover bytes go out first to keep the stream's order, and without a look at the deadline.
  if (unreadFrom_ < unread_.size()) {
    const size_t n = std::min(buf.size(), unread_.size() - unreadFrom_);
    std::memcpy(buf.data(), unread_.data() + unreadFrom_, n);
    unreadFrom_ += n;
    return n;
  }
  if (readEOF_) return std::unexpected(base::kEOF);
  if (!pendingRead_) {
    pendingRead_ = std::make_shared<readOp>();
    // The operation has its own buffer because it can outlive a timed-out call and the caller's
    // span. A 100-byte span asks for 100 bytes, a 1 MiB one for 65536.
    pendingRead_->data.resize(std::min(buf.size(), kMaxReadChunk));
    stream_->Read(pendingRead_);
  }
  if (!readDeadline_.Wait(*pendingRead_)) return std::unexpected(ErrDeadline());
  // The move leaves pendingRead_ null, so the next call can start a new read, even after an error.
  const std::shared_ptr<readOp> op = std::move(pendingRead_);
  if (op->error) return std::unexpected(*op->error);
  if (op->eof) {
    readEOF_ = true;
    return std::unexpected(base::kEOF);
  }
  // An operation started for 4096 bytes that got 300 and is collected through a 100-byte buffer
  // gives 100 now and leaves 200 in unread_. Nothing is lost there, since this point is reached
  // only when unread_ is used up.
  const size_t n = std::min(buf.size(), op->n);
  std::memcpy(buf.data(), op->data.data(), n);
  if (n < op->n) {
    // An operation a timed-out caller left for this one, with a larger buffer than this.
    unread_.assign(op->data.begin() + static_cast<ptrdiff_t>(n),
                   op->data.begin() + static_cast<ptrdiff_t>(op->n));
    unreadFrom_ = 0;
  }
  return n;
}

base::Result<size_t> Conn::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(writeLock_);
  // A write a timed-out caller left goes out before this one.
  if (pendingWrite_) {
    // If this wait times out, the new data has not been queued at all. If the older write failed,
    // the caller gets that error and the new data is not sent either.
    if (!writeDeadline_.Wait(*pendingWrite_)) return std::unexpected(ErrDeadline());
    const std::shared_ptr<writeOp> left = std::move(pendingWrite_);
    if (left->error) return std::unexpected(*left->error);
  }
  pendingWrite_ = std::make_shared<writeOp>();
  // Copied, because the operation may still be pending after the caller's span is gone. A timeout
  // below does not withdraw the message.
  pendingWrite_->data.assign(data.begin(), data.end());
  stream_->Write(pendingWrite_);
  if (!writeDeadline_.Wait(*pendingWrite_)) return std::unexpected(ErrDeadline());
  const std::shared_ptr<writeOp> op = std::move(pendingWrite_);
  if (op->error) return std::unexpected(*op->error);
  return data.size();
}

base::Result<void> Conn::Close() {
  return closeOnceVal_.Do([&]() -> base::Result<void> {
    auto op = std::make_shared<streamOp>();
    stream_->Close(op, kGracefulCloseTimeout);
    // The I/O task bounds the closing message by the grace, then closes the socket.
    (void)op->done.Wait(base::Background());
    // Errors are gathered and not returned at once, so that under_ is closed even when closing the
    // stream failed.
    std::vector<base::Error> errors;
    if (op->error) errors.push_back(*op->error);
    if (under_) {
      if (auto closed = under_->Close(); !closed) errors.push_back(closed.error());
    }
    if (auto joined = base::Join(std::move(errors))) return std::unexpected(*joined);
    return {};
  });
}

network::NetAddr Conn::LocalAddr() const {
  return NewAddrWithScheme(stream_->LocalAddress(), secure_);
}

network::NetAddr Conn::RemoteAddr() const {
  return NewAddrWithScheme(stream_->RemoteAddress(), secure_);
}

base::Result<void> Conn::SetDeadline(std::optional<base::Time> t) {
  if (auto ok = SetReadDeadline(t); !ok) return ok;
  return SetWriteDeadline(t);
}

base::Result<void> Conn::SetReadDeadline(std::optional<base::Time> t) {
  readDeadline_.Set(t);
  return {};
}

base::Result<void> Conn::SetWriteDeadline(std::optional<base::Time> t) {
  writeDeadline_.Set(t);
  return {};
}

std::shared_ptr<network::ConnScope> Conn::Scope() const {
  // Null when there is no connection underneath as well as when it carries no scope; the cast
  // covers both.
  return std::dynamic_pointer_cast<network::ConnManagementScope>(under_);
}

}  // namespace p2p::websocket
