#include "internal/webServer/connection.h"

#include <openssl/ssl.h>

#include <array>
#include <functional>
#include <optional>
#include <utility>  // before Asio, for GCC 12 in C++23 mode

// Beast and Asio: see internal/util/ws_conn.cpp.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wtsan"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#pragma GCC diagnostic pop

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/util/api_template.h"

namespace zerla::webServer {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct TlsCredentials {
  asio::ssl::context context{asio::ssl::context::tls_server};
};

namespace {

// Runs `ioc` until the operation started on it has set `done`, `limit` has passed on the clock
// or ctx is done. In the last two cases the socket is closed, the operation drained, and the
// result is false.
bool Await(const std::shared_ptr<asio::io_context>& ioc, tcp::socket& socket,
           const ConnectionOptions& options, const base::Context& ctx, const bool& done,
           std::optional<base::Duration> limit = std::nullopt) {
  auto [deadline, cancel] =
      base::WithTimeout(ctx, limit.value_or(options.request_timeout), *options.clock);
  // The function may still be running as this returns: it holds the context by a share.
  base::AfterFuncHandle stop = base::AfterFunc(deadline, [ioc] { ioc->stop(); });
  ioc->restart();
  ioc->run();
  (void)stop.Stop();
  cancel();
  if (done) return true;
  boost::system::error_code ignored;
  socket.close(ignored);
  ioc->restart();
  ioc->run();
  return false;
}

template <typename Stream>
bool Write(Stream& stream, Response& response, const std::shared_ptr<asio::io_context>& ioc,
           tcp::socket& socket, const ConnectionOptions& options, const base::Context& ctx) {
  bool done = false;
  boost::system::error_code ec;
  http::async_write(stream, response, [&](boost::system::error_code result, size_t) {
    ec = result;
    done = true;
  });
  return Await(ioc, socket, options, ctx, done) && !ec;
}

// After a refusal the client may still be sending the rest of its request: closing at once
// would meet those bytes with a reset, which can destroy our answer before the client reads it.
// So our sending side is shut and what still comes is dropped, for a short, bounded while.
constexpr base::Duration kLingerTime = base::seconds(1);
constexpr size_t kMaxLingerBytes = 4 * kMaxRequestBody;

void LingeringClose(tcp::socket& socket, const std::shared_ptr<asio::io_context>& ioc,
                    const ConnectionOptions& options, const base::Context& ctx) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  std::array<char, 64 * 1024> buffer;
  size_t total = 0;
  bool done = false;
  std::function<void()> next = [&] {
    socket.async_read_some(asio::buffer(buffer), [&](boost::system::error_code result, size_t n) {
      total += n;
      if (result || total > kMaxLingerBytes) {
        done = true;
        return;
      }
      next();
    });
  };
  next();
  // Returns only once the read has ended, so `buffer` and `next` outlive it.
  (void)Await(ioc, socket, options, ctx, done, kLingerTime);
}

// The answer to a request the parser refused; the connection closes after it.
Response Refusal(http::status status, std::string body, const char* content_type) {
  Response response{status, 11};
  response.set(http::field::content_type, content_type);
  response.set(http::field::connection, "close");
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

std::optional<Response> RefusalFor(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) {
    return Refusal(http::status::request_header_fields_too_large,
                   "431 Request Header Fields Too Large", "text/plain; charset=utf-8");
  }
  if (ec == http::error::body_limit) {
    nlohmann::ordered_json body =
        util::ErrorMsg{.Status = false,
                       .Error = fmt::format("request body larger than {} bytes", kMaxRequestBody)};
    return Refusal(http::status::payload_too_large, body.dump(), "application/json; charset=utf-8");
  }
  if (ec.category() == make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return Refusal(http::status::bad_request, "400 Bad Request", "text/plain; charset=utf-8");
  }
  return std::nullopt;
}

template <typename Stream>
void ServeRequests(Stream& stream, tcp::socket& socket,
                   const std::shared_ptr<asio::io_context>& ioc, const Peer& peer,
                   const ConnectionOptions& options, const base::Context& ctx) {
  boost::beast::flat_buffer buffer;
  while (!ctx.IsDone()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestHeader);
    parser.body_limit(kMaxRequestBody);
    bool done = false;
    boost::system::error_code ec;
    http::async_read(stream, buffer, parser, [&](boost::system::error_code result, size_t) {
      ec = result;
      done = true;
    });
    if (!Await(ioc, socket, options, ctx, done)) return;
    if (ec) {
      if (auto refusal = RefusalFor(ec);
          refusal && Write(stream, *refusal, ioc, socket, options, ctx)) {
        LingeringClose(socket, ioc, options, ctx);
      }
      return;
    }
    const Request request = parser.release();
    const base::Time start = options.clock->Now();
    RequestContext rc(request, peer, ctx);
    options.engine->Handle(rc);
    const auto log = [&](int status) {
      if (!options.request_log) return;
      options.request_log(FormatRequestLog(RequestLogEntry{
          .time = options.clock->WallNow(),
          .status = status,
          .latency = options.clock->Now() - start,
          .client_ip = rc.ClientIP(),
          .method = std::string(request.method_string()),
          .target = std::string(request.target()),
          .errors = rc.Errors(),
      }));
    };
    if (const WebSocketHandler* hand_over = rc.HandOver()) {
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        base::UniqueFd fd(socket.release(ec));
        if (ec) return;
        (*hand_over)(std::move(fd), request, ctx);
        log(101);  // once the client has gone, with how long it stayed
        return;
      } else {
        // The feeds take a plain socket; over HTTPS they are not offered.
        rc.Text(501, "WebSocket is served over HTTP only");
      }
    }
    Response& response = rc.Res();
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    if (request.method() == http::verb::head) {
      // A body after a HEAD answer would be read as the start of the next answer.
      const size_t size = response.body().size();
      response.body().clear();
      response.content_length(size);
    }
    const bool written = Write(stream, response, ioc, socket, options, ctx);
    log(static_cast<int>(response.result_int()));
    if (!written || !response.keep_alive()) return;
  }
}

}  // namespace

base::Result<std::shared_ptr<TlsCredentials>> LoadTlsCredentials(std::string_view cert_pem,
                                                                 std::string_view key_pem) {
  auto credentials = std::make_shared<TlsCredentials>();
  SSL_CTX* native = credentials->context.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return std::unexpected(base::Error("TLS 1.3 not available"));
  }
  boost::system::error_code ec;
  credentials->context.use_certificate_chain(asio::buffer(cert_pem.data(), cert_pem.size()), ec);
  if (ec) return std::unexpected(base::Error(fmt::format("certificate: {}", ec.message())));
  credentials->context.use_private_key(asio::buffer(key_pem.data(), key_pem.size()),
                                       asio::ssl::context::pem, ec);
  if (ec) return std::unexpected(base::Error(fmt::format("private key: {}", ec.message())));
  if (SSL_CTX_check_private_key(native) != 1) {
    return std::unexpected(base::Error("private key does not match the certificate"));
  }
  return credentials;
}

void ServeConnection(base::UniqueFd fd, const ConnectionOptions& options,
                     const base::Context& ctx) {
  auto ioc = std::make_shared<asio::io_context>();
  tcp::socket socket(*ioc);
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return;
  boost::system::error_code ec;
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.release(), ec);
  if (ec) return;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;
  const Peer peer{.remote_ip = remote.address().to_string(),
                  .local_port = socket.local_endpoint(ec).port(),
                  .tls = options.https};
  if (!options.https) {
    ServeRequests(socket, socket, ioc, peer, options, ctx);
    socket.close(ec);
    return;
  }
  // Without usable credentials every handshake fails; the client just sees the close.
  if (!options.tls) return;
  asio::ssl::stream<tcp::socket&> tls(socket, options.tls->context);
  bool done = false;
  tls.async_handshake(asio::ssl::stream_base::server, [&](boost::system::error_code result) {
    ec = result;
    done = true;
  });
  if (!Await(ioc, socket, options, ctx, done) || ec) return;
  ServeRequests(tls, socket, ioc, peer, options, ctx);
  socket.close(ec);
}

}  // namespace zerla::webServer
