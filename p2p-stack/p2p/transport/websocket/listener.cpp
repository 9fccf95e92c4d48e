/*
 * Turns accepted TCP connections into WebSocket ones in three stages. The server task accepts a
 * connection, takes a handshake slot and gives a duplicated socket to the I/O service. When the
 * handshake ends, Finished frees the slot and queues the result, and Accept builds a Conn from
 * what it takes off that queue. Shutdown runs in a fixed order: the server task stops first, so
 * that no new handshake can start behind the sweep that aborts the running ones and empties the
 * queue.
 */
#include "p2p-stack/p2p/transport/websocket/listener.h"

#include <fcntl.h>

#include <mutex>

#include "base/clock.h"
#include "base/select.h"
#include "p2p-stack/core/network/tcp_conn.h"
#include "p2p-stack/p2p/transport/tcpreuse/internal/sampledconn/sampledconn.h"
#include "p2p-stack/p2p/transport/websocket/capable_conn.h"
#include "p2p-stack/p2p/transport/websocket/conn.h"
#include "p2p-stack/p2p/transport/websocket/log.h"

namespace p2p::websocket {
namespace {

// A pause after a temporary accept failure (out of descriptors, say), so the task does not spin.
constexpr base::Duration kAcceptRetryDelay = std::chrono::milliseconds(5);

}  // namespace

// The I/O service's socket takes ownership of the descriptor it is given, while the RawConn keeps
// its own, so each side needs a separate one. The duplicate is close-on-exec, and errno is saved
// inside the callback, before later calls can change it.
base::Result<base::UniqueFd> DupSocket(network::RawConn& conn) {
  auto* tcp = dynamic_cast<network::ManetTCPConnInterface*>(&conn);
  if (tcp == nullptr) return std::unexpected(base::Error("websocket: not a TCP connection"));
  base::UniqueFd fd;
  int err = 0;
  auto ok = tcp->SyscallConn([&](int socket) {
    fd = base::UniqueFd(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
    if (!fd) err = errno;
  });
  if (!ok) return std::unexpected(ok.error());
  if (!fd) return std::unexpected(base::Wrap(base::Errno(err), "websocket: dup"));
  return fd;
}

// The members initialise in the header's order, so isWss_ must read tls_, which is already set,
// and not params.tls, which has been moved from.
listener::listener(ioService& io, Params params)
    : io_(io),
      nl_(std::move(params.nl)),
      sampled_(params.sampled),
      tls_(std::move(params.tls)),
      isWss_(tls_ != nullptr),
      laddr_(std::move(params.laddr)),
      handshakeTimeout_(params.handshake_timeout) {}

base::Result<std::shared_ptr<listener>> listener::Start(ioService& io, Params params) {
  std::shared_ptr<listener> l(new listener(io, std::move(params)));
  // The task gets a raw pointer: a shared one would keep the listener alive for as long as it
  // serves. This holds because the destructor goes through Close, which joins the task.
  auto task = base::Task::Start([raw = l.get()](const base::Context& ctx) { raw->serve(ctx); },
                                {.name = "websocket-server"});
  if (!task) {
    (void)l->nl_->Close();
    l->closed_.Fire();
    return std::unexpected(task.error());
  }
  l->server_ = std::move(*task);
  return l;
}

listener::~listener() {
  (void)Close();
  server_.reset();
}

void listener::serve(const base::Context& ctx) {
  while (!ctx.IsDone()) {
    auto raw = nl_->Accept();
    if (raw) {
      ServeHTTP(std::move(*raw));
      continue;
    }
    // A lasting error is also how Close ends this loop, by closing nl_ under it.
    if (!raw.error().IsTemporary()) break;
    logger().Debugf("temporary accept error: {}", raw.error().Message());
    base::Select(ctx).OnDeadline(base::RealClock(), base::RealClock().Now() + kAcceptRetryDelay,
                                 [] {});
  }
  closed_.Fire();
}

void listener::ServeHTTP(std::shared_ptr<network::RawConn> raw) {
  // fetch_add returns the count before this connection: with 64 handshakes running the next one
  // reads 64, gives its slot back and is refused.
  if (handshaking_.fetch_add(1) >= kMaxServerHandshakes) {
    handshaking_.fetch_sub(1);
    refused_.fetch_add(1);
    logger().Debugf("too many websocket handshakes at once; dropping connection from {}",
                    raw->RemoteAddr().Address);
    (void)raw->Close();
    return;
  }
  std::vector<uint8_t> preread;
  if (sampled_) {
    // The shared listener read these to tell the protocol; its connection gives them back first.
    preread.resize(tcpreuse::sampledconn::kPeekSize);
    size_t got = 0;
    // A read may return fewer bytes than asked for. An error ends the loop, and the handshake then
    // starts with what was got.
    while (got < preread.size()) {
      auto n = raw->Read(std::span(preread).subspan(got));
      if (!n) break;
      got += *n;
    }
    preread.resize(got);
  }
  auto fd = DupSocket(*raw);
  if (!fd) {
    handshaking_.fetch_sub(1);
    logger().Debugf("websocket connection: {}", fd.error().Message());
    (void)raw->Close();
    return;
  }
  // Our own socket's connection is done with once duplicated; a shared listener's one carries
  // the connection's resource scope, so it stays open with the Conn.
  std::shared_ptr<network::RawConn> under;
  if (sampled_) {
    under = std::move(raw);
  } else {
    (void)raw->Close();
  }
  // From here the slot belongs to Finished, which is called for a handshake that cannot start too.
  auto op = io_.StartServer(
      std::move(*fd),
      {.tls = tls_,
       .preread = std::move(preread),
       .timeout = handshakeTimeout_,
       // The handshake may end after the listener: then nobody takes its connection.
       .finished = [weak = weak_from_this(), under](const std::shared_ptr<handshakeOp>& done) {
         if (auto self = weak.lock()) {
           self->Finished(done, under);
           return;
         }
         Drop({done, under});
       }});
  // The handshake may already be over, so only an unfinished one is recorded. The weak pointers do
  // not prolong an operation's life, and the pruning keeps the list from growing with each
  // connection served.
  std::lock_guard lock(mu_);
  std::erase_if(inflight_, [](const auto& weak) {
    auto op = weak.lock();
    return !op || op->done.IsFired();
  });
  if (!op->done.IsFired()) inflight_.push_back(op);
}

// The I/O task, or the server task when the handshake could not start. Never blocks.
void listener::Finished(const std::shared_ptr<handshakeOp>& op,
                        const std::shared_ptr<network::RawConn>& under) {
  handshaking_.fetch_sub(1);
  if (op->error) {
    logger().Debugf("websocket handshake: {}", op->error->Message());
    if (under) (void)under->Close();
    return;
  }
  if (closed_.IsFired() || !incoming_.TryPush({op, under})) {
    refused_.fetch_add(1);
    logger().Debug("websocket connection not taken; dropping it");
    Drop({op, under});
    return;
  }
  // Close fires `closed_` before it empties the queue: whichever of the two comes second drains.
  if (closed_.IsFired()) {
    while (auto h = incoming_.TryPop()) Drop(*h);
  }
}

void listener::Drop(const handshaken& h) {
  // abort is unset when the socket could not be adopted. Otherwise it posts the socket's closing
  // to the I/O task and does not wait for it.
  if (h.op->abort) h.op->abort();
  if (h.under) (void)h.under->Close();
}

base::Result<std::shared_ptr<network::RawConn>> listener::Accept() {
  while (true) {
    std::optional<handshaken> got;
    base::Select()
        .OnReceive(incoming_, [&](handshaken h) { got = std::move(h); })
        .OnEvent(closed_, [] {})
        .Wait();
    // Nothing received means that the closed event ended the wait.
    if (!got) return std::unexpected(network::ErrListenerClosed);
    auto conn = Conn::NewConn(got->op->stream, isWss_, got->under);
    if (!conn) {
      Drop(*got);
      // One connection that cannot become a Conn is not the caller's failure, so the wait goes on.
      continue;
    }
    return std::shared_ptr<network::RawConn>(std::move(conn));
  }
}

base::Result<void> listener::Close() {
  return closeOnce_.Do([&]() -> base::Result<void> {
    auto closed = nl_->Close();
    if (server_) server_->Join();
    closed_.Fire();
    {
      std::lock_guard lock(mu_);
      // Each aborted handshake still ends through its finished callback, with an error.
      for (const auto& weak : inflight_) {
        if (auto op = weak.lock(); op && op->abort) op->abort();
      }
      inflight_.clear();
    }
    while (auto h = incoming_.TryPop()) Drop(*h);
    return closed;
  });
}

base::Result<std::shared_ptr<network::CapableConn>> transportListener::Accept() {
  auto conn = upgraded_->Accept();
  if (!conn) return std::unexpected(conn.error());
  return std::shared_ptr<network::CapableConn>(std::make_shared<capableConn>(std::move(*conn)));
}

}  // namespace p2p::websocket
