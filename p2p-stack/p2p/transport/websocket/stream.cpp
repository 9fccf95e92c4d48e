#include "p2p-stack/p2p/transport/websocket/stream.h"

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
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#pragma GCC diagnostic pop

#include <openssl/ssl.h>

#include <fmt/format.h>

#include "base/endpoint.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/core/network/tcp_conn.h"

namespace p2p::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr base::Duration kCloseHandshakeTimeout = std::chrono::seconds(5);

base::Error Failed(std::string_view what, const error_code& ec) {
  return base::Error(fmt::format("websocket {}: {}", what, ec.message()));
}

// The socket's address as host:port text; empty when the kernel cannot tell.
std::string SocketAddress(int fd, bool local) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  sockaddr* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((local ? ::getsockname(fd, sa, &len) : ::getpeername(fd, sa, &len)) != 0) return {};
  auto endpoint = base::Endpoint::FromSockAddr(sa, len);
  return endpoint ? endpoint->String() : std::string();
}

// "example.org" of "example.org:443", "::1" of "[::1]:443".
std::string HostOnly(std::string_view host_port) {
  std::string_view host = host_port.substr(0, host_port.rfind(':'));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::string(host);
}

bool IsIPAddress(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

void Finish(streamOp& op, std::optional<base::Error> error) {
  op.error = std::move(error);
  op.done.Fire();
}

// What a stream needs of the I/O task while it lives.
class streamBase : public wsStream {
 public:
  // I/O task only: closes the socket, which ends every operation on it.
  virtual void Abort() = 0;
};

}  // namespace

class tlsContext {
 public:
  explicit tlsContext(asio::ssl::context::method method) : ctx(method) {}
  asio::ssl::context ctx;
};

namespace {

base::Result<std::shared_ptr<tlsContext>> NewTLSContext(
    asio::ssl::context::method method,
    const std::function<void(asio::ssl::context&, error_code&)>& configure) {
  auto tls = std::make_shared<tlsContext>(method);
  // TLS 1.3 only, as every HTTPS endpoint of ours.
  if (SSL_CTX_set_min_proto_version(tls->ctx.native_handle(), TLS1_3_VERSION) != 1) {
    return std::unexpected(base::Error("websocket tls: cannot require TLS 1.3"));
  }
  error_code ec;
  configure(tls->ctx, ec);
  if (ec) return std::unexpected(Failed("tls configuration", ec));
  return tls;
}

}  // namespace

base::Result<std::shared_ptr<tlsContext>> NewClientTLSContext(const TLSClientConfig& config) {
  return NewTLSContext(asio::ssl::context::tls_client,
                       [&](asio::ssl::context& ctx, error_code& ec) {
                         ctx.set_verify_mode(asio::ssl::verify_peer, ec);
                         if (ec) return;
                         if (config.RootCAs.empty()) {
                           ctx.set_default_verify_paths(ec);
                         } else {
                           ctx.add_certificate_authority(asio::buffer(config.RootCAs), ec);
                         }
                       });
}

base::Result<std::shared_ptr<tlsContext>> NewServerTLSContext(const TLSServerConfig& config) {
  return NewTLSContext(
      asio::ssl::context::tls_server, [&](asio::ssl::context& ctx, error_code& ec) {
        ctx.use_certificate_chain(asio::buffer(config.CertificateChain), ec);
        if (ec) return;
        ctx.use_private_key(asio::buffer(config.PrivateKey), asio::ssl::context::pem, ec);
      });
}

struct ioService::Impl {
  asio::io_context ioc;
  base::Mutex mu;
  bool closed = false;  // under mu
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<base::Task> task;
  // Every stream made here, to end them all at Close; pruned as streams are added.
  std::vector<std::weak_ptr<streamBase>> streams;

  // Runs `fn` on the I/O task, starting it at first use; false once closed. Posting under the
  // lock orders every accepted function before the closing ones.
  bool Post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (closed) return false;
    if (!task) {
      work.emplace(ioc.get_executor());
      auto started =
          base::Task::Start([this](const base::Context&) { ioc.run(); }, {.name = "websocket-io"});
      if (!started) {
        work.reset();
        return false;
      }
      task = std::move(*started);
    }
    asio::post(ioc, std::move(fn));
    return true;
  }

  // False once closed: a stream made then would never be ended by Close.
  bool Add(const std::shared_ptr<streamBase>& stream) {
    std::lock_guard lock(mu);
    if (closed) return false;
    std::erase_if(streams, [](const auto& s) { return s.expired(); });
    streams.push_back(stream);
    return true;
  }

  void Close() {
    std::unique_ptr<base::Task> running;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      running = std::move(task);
      if (!running) return;
      // Every socket closed, the operations on them finish and the task runs out of work.
      asio::post(ioc, [open = std::move(streams), this] {
        for (const auto& weak : open) {
          if (auto s = weak.lock()) s->Abort();
        }
        work.reset();
      });
    }
    running->Join();
  }
};

namespace {

using ServicePtr = std::shared_ptr<ioService::Impl>;

template <class Next>
class stream final : public streamBase, public std::enable_shared_from_this<stream<Next>> {
 public:
  static constexpr bool kSecure = !std::is_same_v<Next, tcp::socket>;

  stream(ServicePtr service, tcp::socket socket, std::shared_ptr<tlsContext> tls)
      : service_(std::move(service)),
        tls_(std::move(tls)),
        local_(SocketAddress(socket.native_handle(), true)),
        remote_(SocketAddress(socket.native_handle(), false)),
        ws_(MakeStream(std::move(socket), tls_.get())),
        timer_(service_->ioc) {}

  void Read(std::shared_ptr<readOp> op) override {
    Run(op, [self = this->shared_from_this(), op] { self->ReadSome(op); });
  }

  void Write(std::shared_ptr<writeOp> op) override {
    Run(op, [self = this->shared_from_this(), op] {
      self->ws_.binary(true);
      self->ws_.async_write(asio::buffer(op->data), [self, op](error_code ec, size_t) {
        Finish(*op, ec ? std::optional(Failed("write", ec)) : std::nullopt);
      });
    });
  }

  void Close(std::shared_ptr<streamOp> op, base::Duration grace) override {
    Run(op, [self = this->shared_from_this(), op, grace] {
      if (!self->ws_.is_open()) {
        // The closing handshake is over already (the peer closed): only the socket is left.
        error_code ignored;
        beast::get_lowest_layer(self->ws_).close(ignored);
        return Finish(*op, std::nullopt);
      }
      self->timer_.expires_after(grace);
      self->timer_.async_wait([self](error_code ec) {
        if (ec) return;
        self->grace_passed_ = true;
        self->Abort();
      });
      self->ws_.async_close(ws::close_reason(ws::close_code::normal, "closed"),
                            [self, op](error_code ec) {
                              self->timer_.cancel();
                              // A peer that closed first, or one that keeps us waiting for its
                              // answer past the grace, has had our close: that is no failure.
                              if (ec == ws::error::closed || self->grace_passed_) ec = {};
                              std::optional<base::Error> err;
                              if (ec) err = Failed("close", ec);
                              error_code closed;
                              beast::get_lowest_layer(self->ws_).close(closed);
                              if (closed) {
                                base::Error close_err = Failed("close socket", closed);
                                err = err ? *base::Join({*err, close_err}) : close_err;
                              }
                              Finish(*op, std::move(err));
                            });
    });
  }

  void Abort() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }

  // I/O task only. The TLS handshake, then the client's opening handshake for "/".
  void Connect(std::shared_ptr<handshakeOp> op, const clientHandshake& params) {
    const std::string name = HostOnly(params.host);
    Arm(op, params.timeout);
    auto upgrade = [self = this->shared_from_this(), op, host = params.host] {
      self->ws_.async_handshake(
          host, "/", [self, op](error_code ec) { self->Handshaken(op, ec, "handshake"); });
    };
    if constexpr (kSecure) {
      SSL* ssl = ws_.next_layer().native_handle();
      // A server name is a name: an IP address is never sent as one.
      if (!IsIPAddress(name) && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
        Handshaken(op, asio::error::invalid_argument, "tls server name");
        return;
      }
      error_code ec;
      ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification(name), ec);
      if (ec) {
        Handshaken(op, ec, "tls verification");
        return;
      }
      ws_.next_layer().async_handshake(
          asio::ssl::stream_base::client,
          [self = this->shared_from_this(), op, upgrade](error_code ec) {
            if (ec) return self->Handshaken(op, ec, "tls handshake");
            upgrade();
          });
    } else {
      upgrade();
    }
  }

  // I/O task only. The TLS handshake, the upgrade request and its answer.
  void Accept(std::shared_ptr<handshakeOp> op, serverHandshake params) {
    Arm(op, params.timeout);
    finished_ = std::move(params.finished);
    auto read_request = [self = this->shared_from_this(), op] {
      http::async_read(self->ws_.next_layer(), self->request_buffer_, self->request_,
                       [self, op](error_code ec, size_t) {
                         if (ec) return self->Handshaken(op, ec, "upgrade request");
                         // Any path and any origin; no subprotocol and no compression are
                         // offered back.
                         self->ws_.async_accept(self->request_, [self, op](error_code ec) {
                           self->Handshaken(op, ec, "upgrade");
                         });
                       });
    };
    if constexpr (kSecure) {
      preread_ = std::move(params.preread);
      ws_.next_layer().async_handshake(
          asio::ssl::stream_base::server, asio::buffer(preread_),
          [self = this->shared_from_this(), op, read_request](error_code ec, size_t) {
            if (ec) return self->Handshaken(op, ec, "tls handshake");
            read_request();
          });
    } else {
      const auto& bytes = params.preread;
      auto room = request_buffer_.prepare(bytes.size());
      asio::buffer_copy(room, asio::buffer(bytes));
      request_buffer_.commit(bytes.size());
      read_request();
    }
  }

 private:
  static ws::stream<Next> MakeStream(tcp::socket socket, tlsContext* tls) {
    if constexpr (kSecure) {
      return ws::stream<Next>(std::move(socket), tls->ctx);
    } else {
      return ws::stream<Next>(std::move(socket));
    }
  }

  template <class Op, class Fn>
  void Run(const std::shared_ptr<Op>& op, Fn fn) {
    if (!service_->Post(std::move(fn))) Finish(*op, network::ErrNetClosing());
  }

  // I/O task only. Reads within the current message; a message's end with nothing read (an
  // empty message) moves on to the next.
  void ReadSome(const std::shared_ptr<readOp>& op) {
    ws_.async_read_some(
        asio::buffer(op->data), [self = this->shared_from_this(), op](error_code ec, size_t n) {
          if (ec == ws::error::closed) {
            const auto code = self->ws_.reason().code;
            if (code == ws::close_code::normal || code == ws::close_code::no_status ||
                code == ws::close_code::none) {
              op->eof = true;
              return Finish(*op, std::nullopt);
            }
            const auto& why = self->ws_.reason().reason;
            return Finish(*op, base::Error(fmt::format("websocket: close {} {}", code,
                                                       std::string_view(why.data(), why.size()))));
          }
          if (ec) return Finish(*op, Failed("read", ec));
          if (n == 0 && !op->data.empty()) return self->ReadSome(op);
          op->n = n;
          Finish(*op, std::nullopt);
        });
  }

  // The handshake's bound: its end closes the socket, which fails whatever step is running.
  void Arm(const std::shared_ptr<handshakeOp>& op, base::Duration timeout) {
    timer_.expires_after(timeout);
    timer_.async_wait([self = this->shared_from_this(), op](error_code ec) {
      if (ec || op->done.IsFired()) return;
      self->timed_out_ = true;
      self->Abort();
    });
  }

  void Handshaken(const std::shared_ptr<handshakeOp>& op, error_code ec, std::string_view step) {
    timer_.cancel();
    if (ec) {
      Abort();
      Finish(*op, timed_out_ ? base::Error(fmt::format("websocket {}: timed out", step))
                             : Failed(step, ec));
    } else {
      // A peer's close is answered and the socket torn down within the read that got it; a
      // peer that then keeps its end open must not hold that read for ever.
      ws::stream_base::timeout limits{};
      limits.handshake_timeout = kCloseHandshakeTimeout;
      limits.idle_timeout = ws::stream_base::none();
      limits.keep_alive_pings = false;
      ws_.set_option(limits);
      op->stream = this->shared_from_this();
      Finish(*op, std::nullopt);
    }
    // Taken out first: the function may hold the last other reference to this stream.
    if (auto finished = std::exchange(finished_, nullptr)) finished(op);
  }

  const ServicePtr service_;
  const std::shared_ptr<tlsContext> tls_;
  const std::string local_;
  const std::string remote_;
  ws::stream<Next> ws_;
  // I/O task only.
  asio::steady_timer timer_;
  bool timed_out_ = false;
  bool grace_passed_ = false;
  std::vector<uint8_t> preread_;
  beast::flat_buffer request_buffer_;
  http::request<http::string_body> request_;
  std::function<void(const std::shared_ptr<handshakeOp>&)> finished_;
};

using plainStream = stream<tcp::socket>;
using tlsStream = stream<beast::ssl_stream<tcp::socket>>;

// Takes `fd` into a socket of the I/O context, or reports why not on `op`.
std::optional<tcp::socket> Adopt(ioService::Impl& service, base::UniqueFd fd, handshakeOp& op) {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    Finish(op, base::Wrap(base::Errno(errno), "websocket getsockname"));
    return std::nullopt;
  }
  tcp::socket socket(service.ioc);
  error_code ec;
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) {
    Finish(op, Failed("socket", ec));
    return std::nullopt;
  }
  (void)fd.release();  // the socket owns it now
  return socket;
}

// False when the handshake could not start; `op` then holds why.
template <class Stream, class Start>
bool StartHandshake(const ServicePtr& service, base::UniqueFd fd, std::shared_ptr<tlsContext> tls,
                    const std::shared_ptr<handshakeOp>& op, Start start) {
  auto socket = Adopt(*service, std::move(fd), *op);
  if (!socket) return false;
  auto s = std::make_shared<Stream>(service, std::move(*socket), std::move(tls));
  std::weak_ptr<Stream> weak = s;
  op->abort = [service, weak] {
    (void)service->Post([weak] {
      if (auto s = weak.lock()) s->Abort();
    });
  };
  if (!service->Add(s) ||
      !service->Post([s, op, start = std::move(start)]() mutable { start(*s, op); })) {
    Finish(*op, network::ErrNetClosing());
    return false;
  }
  return true;
}

}  // namespace

ioService::ioService() : impl_(std::make_shared<Impl>()) {}

ioService::~ioService() { Close(); }

void ioService::Close() { impl_->Close(); }

std::shared_ptr<handshakeOp> ioService::StartClient(base::UniqueFd fd,
                                                    const clientHandshake& params) {
  auto op = std::make_shared<handshakeOp>();
  auto start = [params](auto& s, const std::shared_ptr<handshakeOp>& op) { s.Connect(op, params); };
  if (params.tls) {
    (void)StartHandshake<tlsStream>(impl_, std::move(fd), params.tls, op, start);
  } else {
    (void)StartHandshake<plainStream>(impl_, std::move(fd), nullptr, op, start);
  }
  return op;
}

std::shared_ptr<handshakeOp> ioService::StartServer(base::UniqueFd fd, serverHandshake params) {
  auto op = std::make_shared<handshakeOp>();
  auto tls = params.tls;
  auto finished = params.finished;
  auto start = [params = std::move(params)](auto& s,
                                            const std::shared_ptr<handshakeOp>& op) mutable {
    s.Accept(op, std::move(params));
  };
  const bool started =
      tls ? StartHandshake<tlsStream>(impl_, std::move(fd), std::move(tls), op, std::move(start))
          : StartHandshake<plainStream>(impl_, std::move(fd), nullptr, op, std::move(start));
  if (!started && finished) finished(op);
  return op;
}

}  // namespace p2p::websocket
