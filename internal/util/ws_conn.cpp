#include "internal/util/ws_conn.h"

#include <sys/socket.h>

#include <utility>  // before Asio, for GCC 12 in C++23 mode

// Beast trips a false maybe-uninitialized warning of GCC 12 in sanitizer builds; Asio fences its
// handler calls, which the race detector cannot model (it still sees the scheduler's mutexes).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wtsan"
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#pragma GCC diagnostic pop

#include <chrono>
#include <optional>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/chan.h"
#include "base/event.h"
#include "base/select.h"
#include "base/task.h"

namespace zerla::util {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct WriteOp {
  std::string message;
  bool binary = false;
  boost::system::error_code ec;  // set before done fires
  base::Event done;
};

}  // namespace

struct WebSocketConn::Impl {
  explicit Impl(const WebSocketOptions& options)
      : inbox(options.queued_messages > 0
                  ? std::make_unique<base::Chan<WebSocketMessage>>(options.queued_messages)
                  : nullptr) {}

  asio::io_context ioc;
  // Received messages for Read; null when they are dropped. Only the io task pushes.
  const std::unique_ptr<base::Chan<WebSocketMessage>> inbox;
  websocket::stream<tcp::socket> ws{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  base::Event closed;
  std::unique_ptr<base::Task> io;
  // Touched on the io task only.
  boost::beast::flat_buffer read_buffer;
  bool writing = false;
  // A message that found the inbox full: reading waits until Read makes room.
  std::optional<WebSocketMessage> parked;

  void Close() {
    if (closed.IsFired()) return;
    closed.Fire();
    asio::post(ioc, [this] {
      boost::system::error_code ignored;
      ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      ws.next_layer().close(ignored);
    });
  }

  void ReadNext() {
    ws.async_read(read_buffer, [this](boost::system::error_code ec, size_t n) {
      if (ec) {
        Close();
        return;
      }
      if (!inbox) {
        read_buffer.consume(n);
        ReadNext();
        return;
      }
      WebSocketMessage message{.binary = !ws.got_text(),
                               .data = boost::beast::buffers_to_string(read_buffer.data())};
      read_buffer.consume(n);
      if (!Deliver(message)) {
        parked = std::move(message);
        return;
      }
      ReadNext();
    });
  }

  // Queues `message` when there is room; the io task is the only sender, so room seen is kept.
  bool Deliver(WebSocketMessage& message) {
    if (inbox->Size() >= inbox->Capacity()) return false;
    return inbox->TryPush(std::move(message));
  }

  // After Read took a message: the parked one goes in and reading goes on.
  void Resume() {
    if (!parked || closed.IsFired() || !Deliver(*parked)) return;
    parked.reset();
    ReadNext();
  }

  void StartWrite(const std::shared_ptr<WriteOp>& op) {
    // The hub writes one message at a time; a second one could only come after a write that was
    // given up, and Beast allows one write in flight.
    if (writing) {
      op->ec = asio::error::in_progress;
      op->done.Fire();
      return;
    }
    writing = true;
    ws.binary(op->binary);
    ws.async_write(asio::buffer(op->message), [this, op](boost::system::error_code ec, size_t) {
      writing = false;
      op->ec = ec;
      op->done.Fire();
    });
  }
};

WebSocketConn::WebSocketConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketConn::~WebSocketConn() {
  impl_->Close();
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->io.reset();
}

base::Result<std::shared_ptr<WebSocketConn>> WebSocketConn::Accept(base::UniqueFd socket,
                                                                   const UpgradeRequest& upgrade,
                                                                   WebSocketOptions options) {
  if (!websocket::is_upgrade(upgrade)) {
    return std::unexpected(base::Error("not a WebSocket upgrade request"));
  }
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), "getsockname"));
  }
  auto impl = std::make_unique<Impl>(options);
  boost::system::error_code ec;
  impl->ws.next_layer().assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), socket.get(),
                               ec);
  if (ec) return std::unexpected(base::Error(fmt::format("websocket socket: {}", ec.message())));
  (void)socket.release();  // the stream owns it now
  impl->ws.read_message_max(options.max_message);
  // A client that never answers our closing frame (after a message too big) is dropped then.
  websocket::stream_base::timeout timeouts =
      websocket::stream_base::timeout::suggested(boost::beast::role_type::server);
  timeouts.handshake_timeout = std::chrono::seconds(10);
  // Subscribers may stay silent for as long as they listen.
  timeouts.idle_timeout = websocket::stream_base::none();
  impl->ws.set_option(timeouts);
  // Before the io task starts, so this thread is the stream's only user.
  impl->ws.accept(upgrade, ec);
  if (ec) return std::unexpected(base::Error(fmt::format("websocket accept: {}", ec.message())));
  impl->work.emplace(impl->ioc.get_executor());
  Impl* raw = impl.get();
  auto io = base::Task::Start([raw](const base::Context&) { raw->ioc.run(); }, {.name = "ws-conn"});
  if (!io) return std::unexpected(base::Wrap(io.error(), "websocket task"));
  impl->io = std::move(*io);
  asio::post(impl->ioc, [raw] { raw->ReadNext(); });
  return std::shared_ptr<WebSocketConn>(new WebSocketConn(std::move(impl)));
}

base::Result<void> WebSocketConn::WriteText(std::string message, base::Clock& clock,
                                            base::Duration limit) {
  return Write(std::move(message), false, clock, limit);
}

base::Result<void> WebSocketConn::WriteBinary(std::string message, base::Clock& clock,
                                              base::Duration limit) {
  return Write(std::move(message), true, clock, limit);
}

base::Result<WebSocketMessage> WebSocketConn::Read(const base::Context& ctx) {
  if (!impl_->inbox) return std::unexpected(base::Error("websocket messages are not kept"));
  std::optional<WebSocketMessage> message = impl_->inbox->TryPop();
  if (!message) {
    base::Select(ctx)
        .OnReceive(*impl_->inbox, [&](WebSocketMessage got) { message = std::move(got); })
        .OnEvent(impl_->closed, [] {})
        .Wait();
    // What came before the close is still the client's.
    if (!message) message = impl_->inbox->TryPop();
  }
  if (!message) {
    if (ctx.IsDone()) return std::unexpected(ctx.Cause());
    return std::unexpected(base::Error("websocket connection closed"));
  }
  asio::post(impl_->ioc, [raw = impl_.get()] { raw->Resume(); });
  return std::move(*message);
}

base::Result<void> WebSocketConn::Write(std::string message, bool binary, base::Clock& clock,
                                        base::Duration limit) {
  if (impl_->closed.IsFired()) return std::unexpected(base::Error("websocket connection closed"));
  auto op = std::make_shared<WriteOp>();
  op->message = std::move(message);
  op->binary = binary;
  asio::post(impl_->ioc, [raw = impl_.get(), op] { raw->StartWrite(op); });
  base::Select()
      .OnEvent(op->done, [] {})
      .OnEvent(impl_->closed, [] {})
      .OnDeadline(clock, clock.Now() + limit, [] {})
      .Wait();
  // Whichever alternative ran, a finished write counts as finished.
  if (op->done.IsFired()) {
    if (!op->ec) return {};
    Close();
    return std::unexpected(base::Error(fmt::format("websocket write: {}", op->ec.message())));
  }
  if (impl_->closed.IsFired()) return std::unexpected(base::Error("websocket connection closed"));
  Close();
  return std::unexpected(
      base::Error(fmt::format("websocket write: not done within {}",
                              std::chrono::duration_cast<std::chrono::milliseconds>(limit))));
}

void WebSocketConn::ReadUntilClosed(const base::Context& ctx) { (void)impl_->closed.Wait(ctx); }

void WebSocketConn::Close() { impl_->Close(); }

bool WebSocketConn::IsClosed() const { return impl_->closed.IsFired(); }

}  // namespace zerla::util
