#include "internal/eventReceiver/event_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "internal/eventReceiver/connection_slot.h"
#include "internal/eventSender/socket_path.h"
#include "internal/logger/logger.h"
#include "internal/util/json.h"

namespace zerla::eventReceiver {
namespace {

logger::EntryBuilder ServerLog() {
  return logger::WithFields({{"module", "event"}, {"fn", "event_handler"}});
}

// The socket's directory: created 0700 when missing; an existing one must be a real directory
// of ours (a directory planted by another user could let it swap the socket), and is narrowed to
// 0700.
base::Result<void> PrepareDirectory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(base::Errorf("create {}: {}", dir.string(), base::Errno(errno)));
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(base::Errorf("stat {}: {}", dir.string(), base::Errno(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(
        base::Error(fmt::format("{} is not a directory of user {}", dir.string(), ::geteuid())));
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(base::Errorf("chmod {}: {}", dir.string(), base::Errno(errno)));
  }
  return {};
}

base::Result<base::UniqueFd> ListenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(base::Error(fmt::format("socket path too long: {}", path)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(base::Errorf("socket: {}", base::Errno(errno)));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return std::unexpected(base::Errorf("bind: {}", base::Errno(errno)));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    return std::unexpected(base::Errorf("chmod: {}", base::Errno(errno)));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(base::Errorf("listen: {}", base::Errno(errno)));
  }
  return fd;
}

}  // namespace

EventServer::EventServer(EventServerOptions options)
    // At least one: a channel of no room would be a rendezvous nobody answers.
    : options_(std::move(options)),
      parsing_(static_cast<size_t>(std::max(1, options_.max_parsing))) {}

void EventServer::Serve() {
  stop_ = false;
  if (options_.socket_path.empty()) options_.socket_path = eventSender::SocketPath();
  while (!stop_) {
    if (!Listen()) {
      if (!Pause()) break;
      continue;
    }
    ServerLog().Debug("listening on unix socket: {}", options_.socket_path);
    listening_.Fire();
    AcceptLoop();
    if (stop_ || !Pause()) break;
  }
  Reap(/*all=*/true);
}

void EventServer::Shutdown() {
  stop_ = true;
  {
    std::lock_guard lock(mu_);
    // shutdown(), unlike close(), wakes a thread blocked in accept(); Serve closes it.
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
  }
  wake_.Raise();
}

bool EventServer::Listen() {
  const std::string& path = options_.socket_path;
  ServerLog().Debug("starting event handler, listening on socket: {}", path);
  base::Result<base::UniqueFd> fd = [&]() -> base::Result<base::UniqueFd> {
    if (auto dir = PrepareDirectory(std::filesystem::path(path).parent_path()); !dir) {
      return std::unexpected(dir.error());
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return ListenUnix(path);
  }();
  struct stat st;
  if (!fd || ::lstat(path.c_str(), &st) != 0) {
    if (!fd) ServerLog().Debug("cannot listen on {}: {}", path, fd.error());
    return false;
  }
  std::lock_guard lock(mu_);
  if (stop_) return false;  // Shutdown came before there was a listener to wake
  listener_ = std::move(*fd);
  return true;
}

bool EventServer::Pause() {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(1), *options_.clock);
  while (!stop_) {
    if (!wake_.Wait(ctx)) return !stop_;
  }
  cancel();
  return false;
}

void EventServer::AcceptLoop() {
  while (true) {
    Reap(/*all=*/false);
    int listener;
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (stop_ || active_ < options_.max_connections) {
          listener = listener_.get();
          break;
        }
      }
      (void)wake_.Wait(base::Background());
    }
    int fd = stop_ ? -1 : ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      if (!stop_ && code == EINTR) continue;
      {
        std::lock_guard lock(mu_);
        listener_.reset();
      }
      if (!stop_) {
        ServerLog().Debug("close event_handler due to accept error: {}", base::Errno(code));
      }
      return;
    }
    base::UniqueFd conn(fd);
    if (!PeerAllowed(conn.get())) continue;
    Start(std::move(conn));
  }
}

bool EventServer::PeerAllowed(int fd) const {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    ServerLog().Debug("refused connection: peer credentials: {}", base::Errno(errno));
    return false;
  }
  if (cred.uid == 0 || cred.uid == ::geteuid()) return true;
  ServerLog().Debug("refused connection from uid {} (pid {})", cred.uid, cred.pid);
  return false;
}

void EventServer::Start(base::UniqueFd fd) {
  auto conn = std::make_shared<eventSender::UnixConn>(std::move(fd));
  std::lock_guard lock(mu_);
  auto entry = connections_.insert(
      connections_.end(),
      Connection{.conn = conn, .task = nullptr, .done = false, .left_slot = false});
  ++active_;
  auto task = base::Task::Start(
      [this, entry, conn](const base::Context& ctx) mutable {
        {
          ScopedSlotLeaver leaver([this, entry] { return LeaveSlot(entry); });
          Handle(ctx, *conn);
        }
        {
          std::lock_guard lock(mu_);
          entry->done = true;
          entry->conn.reset();
          --(entry->left_slot ? waiting_ : active_);
        }
        conn.reset();  // closes the socket now, not when the task is joined
        wake_.Raise();
      },
      // The handlers run the agent's own commands (database, packet filter): the stack a plain
      // thread would have.
      base::TaskOptions{.name = "event-conn", .stack_size = 8 << 20});
  if (!task) {
    // Out of threads: this client is turned away (its socket closes), the server goes on.
    ServerLog().Error("refused connection: {}", task.error());
    connections_.erase(entry);
    --active_;
    return;
  }
  entry->task = std::move(*task);
}

bool EventServer::LeaveSlot(std::list<Connection>::iterator entry) {
  {
    std::lock_guard lock(mu_);
    if (entry->left_slot) return true;
    if (waiting_ >= options_.max_waiting) {
      ++waiting_refused_;
      return false;
    }
    entry->left_slot = true;
    --active_;
    ++waiting_;
  }
  wake_.Raise();  // the accept loop may be waiting for a free slot
  return true;
}

std::optional<base::Result<nlohmann::json>> EventServer::ReadRequest(const base::Context& ctx,
                                                                     eventSender::UnixConn& conn) {
  conn.SetDeadline(*options_.clock, options_.io_timeout);
  base::ScopeExit clear([&] { conn.ClearDeadline(); });
  // A connection that has sent nothing yet holds no turn: idle clients cannot stall the others.
  if (auto readable = conn.WaitReadable(); !readable) return std::unexpected(readable.error());
  if (!parsing_.TryPush(0)) {
    auto [turn_ctx, cancel] = base::WithTimeout(ctx, options_.io_timeout, *options_.clock);
    const bool got_turn = parsing_.Push(turn_ctx, 0).has_value();
    cancel();  // its timer goes now, not at the deadline
    if (!got_turn) return std::nullopt;
  }
  base::ScopeExit done([&] { (void)parsing_.TryPop(); });
  return conn.ReadJSONObject(kRequestLimits);
}

void EventServer::Handle(const base::Context& ctx, eventSender::UnixConn& conn) {
  const auto log = logger::WithFields({{"module", "event"}, {"fn", "single_conn_handler"}});
  auto read = ReadRequest(ctx, conn);
  if (!read) {
    log.Debug("error decoding data: no turn to read the request before the deadline");
    return;
  }
  auto& request = *read;
  nlohmann::json reply;
  if (!request) {
    log.Debug("error decoding data: {}", request.error());
    // Malformed input gets no reply, but a client over the bounds is told why.
    if (!request.error().IsA<eventSender::LimitExceeded>()) return;
    reply = nlohmann::json{{"error", fmt::format("request refused: {}", request.error())}};
  } else {
    try {
      reply = options_.dispatch(*request);
    } catch (const std::exception& e) {
      // A handler that throws must not take the daemon down with it.
      log.Error("error handling event: {}", e.what());
      reply = nlohmann::json{{"error", fmt::format("error handling event: {}", e.what())}};
    }
  }
  conn.SetDeadline(*options_.clock, options_.io_timeout);
  if (auto written = conn.Write(util::EncodeJSON(reply)); !written) {
    log.Debug("error writing to connection: {}", written.error());
  }
  conn.ClearDeadline();
}

void EventServer::Reap(bool all) {
  std::list<Connection> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (all || it->done) {
        if (it->conn) it->conn->Interrupt();
        if (it->task) it->task->Cancel();  // also ends a wait for a turn to parse
        finished.splice(finished.end(), connections_, it);
      }
      it = next;
    }
  }
  for (Connection& c : finished) c.task->Join();
}

namespace {

EventServer& DaemonServer() {
  static auto* server = new EventServer();  // never destroyed: threads may outlive exit()
  return *server;
}

}  // namespace

void EventHandler() { DaemonServer().Serve(); }
void Shutdown() { DaemonServer().Shutdown(); }

}  // namespace zerla::eventReceiver
