/*
 * Runs single HTTP/1.1 exchanges with gateways over a non-blocking socket. URL text becomes an
 * HTTPURL in ParseHTTPURL, directly or by way of ResolveURL; HTTPGet and HTTPPostSOAP then build a
 * request and hand it to Exchange, which dials, writes and reads. The same absolute deadline and
 * context reach the connect, send and receive waits, so slow steps share one time budget instead
 * of each getting a new one. DeadlineSocket sits between Beast and the socket and keeps the
 * detailed socket error that Beast's error codes cannot carry.
 */
#include "p2p-stack/p2p/net/nat/internal/nat/http_client.h"

#include <utility>  // before Asio, for GCC 12 in C++23 mode

// Beast's parser trips a false maybe-uninitialized warning of GCC 12 in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "p2p-stack/p2p/net/nat/internal/nat/wait_fd.h"

namespace p2p::internal::nat {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Headers of an answer: a gateway has no reason to send more.
constexpr uint32_t kMaxHeader = 8 * 1024;

base::Error BadURL(std::string_view url, std::string_view why) {
  return base::Error(fmt::format("bad URL {:?}: {}", url, why));
}

// Waits until `fd` is ready for `events`, the deadline passes or `ctx` is done.
base::Result<void> Await(const base::Context& ctx, int fd, short events, base::Time deadline) {
  // A wait can end without readiness in two ways: an error, passed on unchanged, or a false value,
  // turned into kDeadlineExceeded here so that callers have one failure path.
  auto ready = WaitFd(ctx, fd, events, deadline);
  if (!ready) return std::unexpected(std::move(ready).error());
  if (!*ready) return std::unexpected(base::kDeadlineExceeded);
  return {};
}

// Beast's synchronous stream concept over a non-blocking socket with one deadline for all.
class DeadlineSocket {
 public:
  DeadlineSocket(const base::Context& ctx, base::UniqueFd fd, base::Time deadline)
      : ctx_(ctx), fd_(std::move(fd)), deadline_(deadline) {}

  // Tries recv first and waits only when that yields nothing, then tries again, since readiness is
  // a hint and not a promise. Only the first buffer of the sequence is filled: the stream concept
  // allows short reads, and Beast calls again for more.
  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    asio::mutable_buffer buf = *asio::buffer_sequence_begin(buffers);
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n > 0) return Ok(ec, static_cast<size_t>(n));
      // The peer closed its side. Beast has to see exactly eof, because that is how a body without
      // a length ends; error_ stays unset, so a premature end is reported in Beast's words.
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno != EAGAIN && errno != EINTR) return Fail(base::Errno(errno), ec);
      if (auto r = Await(ctx_, fd_.get(), POLLIN, deadline_); !r) return Fail(r.error(), ec);
    }
  }
  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer buf = *it;
      // A zero-byte send would return 0 and look like a write without progress, so the loop moves
      // on to the first buffer that holds data.
      if (buf.size() == 0) continue;
      for (;;) {
        // Without MSG_NOSIGNAL, a peer that has closed the connection would raise SIGPIPE, which
        // by default ends the process; with it the call fails with EPIPE.
        const ssize_t n = ::send(fd_.get(), buf.data(), buf.size(), MSG_NOSIGNAL);
        if (n >= 0) return Ok(ec, static_cast<size_t>(n));
        if (errno != EAGAIN && errno != EINTR) return Fail(base::Errno(errno), ec);
        if (auto r = Await(ctx_, fd_.get(), POLLOUT, deadline_); !r) return Fail(r.error(), ec);
      }
    }
    return Ok(ec, 0);
  }
  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The socket's own error when it failed, else Beast's.
  [[nodiscard]] base::Error ErrorFor(const boost::system::error_code& ec) const {
    return error_ ? *error_ : base::Error(ec.message());
  }

 private:
  size_t Ok(boost::system::error_code& ec, size_t n) {
    ec = {};
    return n;
  }
  size_t Fail(base::Error err, boost::system::error_code& ec) {
    // The real cause is kept for ErrorFor, and the code given to Beast only marks the failure. It
    // must not be eof, which Beast could take for the regular end of a body.
    error_ = std::move(err);
    ec = asio::error::connection_aborted;
    return 0;
  }

  // Held by reference, so the context must outlive this object; Exchange keeps the socket local to
  // its own call.
  const base::Context& ctx_;
  base::UniqueFd fd_;
  base::Time deadline_;
  std::optional<base::Error> error_;
};

base::Result<base::UniqueFd> Dial(const base::Context& ctx, const base::Endpoint& to,
                                  base::Time deadline) {
  base::UniqueFd fd(::socket(to.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(base::Wrap(base::Errno(errno), "socket"));
  if (::connect(fd.get(), to.SockAddr(), to.SockLen()) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(base::Wrap(base::Errno(errno), "connect"));
    if (auto r = Await(ctx, fd.get(), POLLOUT, deadline); !r) {
      return std::unexpected(base::Wrap(r.error(), "connect"));
    }
    // Writable means only that the connect attempt has finished. SO_ERROR holds its outcome, for
    // example ECONNREFUSED, which would otherwise surface later as a failed send.
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(base::Wrap(base::Errno(err), "connect"));
  }
  return fd;
}

base::Result<HTTPAnswer> Exchange(const base::Context& ctx, const HTTPURL& url,
                                  http::request<http::string_body>& req, size_t max_body,
                                  base::Time deadline) {
  const std::string context =
      fmt::format("{} http://{}{}", std::string(req.method_string()), url.host_header, url.target);
  auto fd = Dial(ctx, url.endpoint, deadline);
  if (!fd) return std::unexpected(base::Wrap(fd.error(), context));
  req.version(11);
  req.target(url.target);
  req.set(http::field::host, url.host_header);
  req.keep_alive(false);
  // Derives Content-Length from the body, so the body has to be in place before Exchange is
  // called, as HTTPPostSOAP does.
  req.prepare_payload();

  DeadlineSocket stream(ctx, std::move(*fd), deadline);
  boost::system::error_code ec;
  http::write(stream, req, ec);
  if (ec) return std::unexpected(base::Wrap(stream.ErrorFor(ec), context));

  // The buffer's ceiling covers the largest header and body together: with max_body at 65536 it is
  // 8192 + 65536 = 73728 bytes. The parser enforces the two limits separately.
  boost::beast::flat_buffer buffer(kMaxHeader + max_body);
  http::response_parser<http::string_body> parser;
  parser.header_limit(kMaxHeader);
  parser.body_limit(max_body);
  http::read(stream, buffer, parser, ec);
  if (ec) return std::unexpected(base::Wrap(stream.ErrorFor(ec), context));
  return HTTPAnswer{.status = static_cast<int>(parser.get().result_int()),
                    .body = std::move(parser.get().body())};
}

}  // namespace

base::Result<HTTPURL> ParseHTTPURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::unexpected(BadURL(url, "not http://"));
  // Control characters or spaces would end up in the request line and split it.
  if (std::ranges::any_of(url, [](unsigned char c) { return c <= ' ' || c == 0x7f; })) {
    return std::unexpected(BadURL(url, "control character or space"));
  }
  const std::string_view rest = url.substr(kScheme.size());
  const size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view target =
      authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  // A fragment is meaningful only to the client and is never sent: "/desc.xml#a" becomes
  // "/desc.xml".
  target = target.substr(0, target.find('#'));

  std::string_view host;
  std::string_view port_text;
  // IPv6 literals contain colons, so the port is looked for only after the bracket: "[fe80::1]:81"
  // gives host "fe80::1" and port text "81".
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(BadURL(url, "unclosed ["));
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return std::unexpected(BadURL(url, "text after ]"));
    }
    port_text = after.empty() ? after : after.substr(1);
  } else {
    // The first colon splits here, so an IPv6 address without brackets is refused: "fe80::1"
    // leaves ":1" as the port text, which is no number.
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  unsigned port = 80;
  if (!port_text.empty()) {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
      return std::unexpected(BadURL(url, "bad port"));
    }
  }
  auto endpoint = base::Endpoint::FromIP(host, static_cast<uint16_t>(port));
  if (!endpoint) return std::unexpected(BadURL(url, "host is not an IP address"));
  // The authority keeps its brackets and port, so ResolveURL can build a new URL from it. A bare
  // query gains a path: "?x=1" becomes "/?x=1".
  return HTTPURL{.endpoint = *endpoint,
                 .host_header = std::string(authority),
                 .target = target.empty()            ? "/"
                           : target.starts_with('?') ? "/" + std::string(target)
                                                     : std::string(target)};
}

base::Result<HTTPURL> ResolveURL(const HTTPURL& base, std::string_view ref) {
  if (ref.starts_with("http://")) return ParseHTTPURL(ref);
  if (ref.find("://") != std::string_view::npos) {
    return std::unexpected(BadURL(ref, "not http://"));
  }
  std::string path;
  if (ref.starts_with('/')) {
    path = ref;
  } else {
    // Keeps everything up to the last slash: target "/a/desc.xml" with ref "ctl" gives "/a/" and
    // then "/a/ctl".
    const std::string_view dir =
        std::string_view(base.target).substr(0, base.target.rfind('/') + 1);
    path = std::string(dir) + std::string(ref);
  }
  // Parsing again puts `ref` through the same character checks as any other URL. The path starts
  // with a slash when `base` came from ParseHTTPURL, so `ref` cannot alter the host or port.
  return ParseHTTPURL("http://" + base.host_header + path);
}

base::Result<HTTPAnswer> HTTPGet(const base::Context& ctx, const HTTPURL& url, size_t max_body,
                                 base::Time deadline) {
  http::request<http::string_body> req;
  req.method(http::verb::get);
  return Exchange(ctx, url, req, max_body, deadline);
}

base::Result<HTTPAnswer> HTTPPostSOAP(const base::Context& ctx, const HTTPURL& url,
                                      std::string_view soap_action, std::string body,
                                      size_t max_body, base::Time deadline) {
  http::request<http::string_body> req;
  req.method(http::verb::post);
  req.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
  req.set("SOAPAction", fmt::format("\"{}\"", soap_action));
  req.body() = std::move(body);
  return Exchange(ctx, url, req, max_body, deadline);
}

}  // namespace p2p::internal::nat
