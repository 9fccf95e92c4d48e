/*
 * Carries out one HTTP/1.1 exchange per call over a connection from the client's dialer. Do parses
 * the URL, fixes one deadline, dials, and lets Beast write the request and read the answer through
 * ConnStream, which turns Beast's stream calls into Conn reads and writes. When one of those
 * fails, ConnStream keeps the Conn's error so that Do can report it in place of Beast's code.
 * ParseHTTPURL splits the URL into what is dialed and what is sent.
 */
#include "internal/util/http_client.h"

#include <utility>  // before Asio, for GCC 12 in C++23 mode

// Beast's parser trips a false maybe-uninitialized warning of GCC 12 in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"

namespace zerla::util {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Beast's synchronous stream concept over a Conn. The Conn's own error is kept, so the caller
// sees "read: i/o timeout" rather than Beast's generic code.
class ConnStream {
 public:
  // Keeps a reference, so the Conn must outlive the stream. The deadline is a point in time and is
  // not renewed between calls: slow but steady progress cannot extend the exchange.
  ConnStream(Conn& conn, std::optional<base::Time> deadline) : conn_(conn), deadline_(deadline) {}

  // Fills just the first non-empty buffer, since a short read is allowed and Beast calls again for
  // more. Empty buffers are skipped because a 0 from Conn::Read has to mean the end of the stream.
  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer buf = *it;
      if (buf.size() == 0) continue;
      auto n = conn_.Read({static_cast<uint8_t*>(buf.data()), buf.size()}, deadline_);
      if (!n) return Fail(n.error(), ec);
      // Beast learns of the end through an error code, not a zero count; it needs eof to finish a
      // body that has no declared length.
      ec = *n == 0 ? asio::error::eof : boost::system::error_code();
      return *n;
    }
    ec = {};
    return 0;
  }
  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // May send only part of the data, as Conn::Write does; http::write repeats the call until the
  // whole message is out.
  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer buf = *it;
      if (buf.size() == 0) continue;
      auto n = conn_.Write({static_cast<const uint8_t*>(buf.data()), buf.size()}, deadline_);
      if (!n) return Fail(n.error(), ec);
      ec = {};
      return *n;
    }
    ec = {};
    return 0;
  }
  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The stream's own error when it failed, else Beast's.
  base::Error ErrorFor(const boost::system::error_code& ec) const {
    return error_ ? *error_ : base::Error(ec.message());
  }

 private:
  // The code set here makes Beast stop, while the full error waits in error_ for ErrorFor. The
  // returned 0 is the byte count that read_some and write_some pass on.
  size_t Fail(const base::Error& err, boost::system::error_code& ec) {
    error_ = err;
    ec = err.IsTimeout() ? asio::error::timed_out : asio::error::connection_aborted;
    return 0;
  }

  Conn& conn_;
  std::optional<base::Time> deadline_;
  std::optional<base::Error> error_;
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

base::Result<HTTPURL> ParseHTTPURL(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (!StartsWithNoCase(url, kScheme)) {
    return std::unexpected(
        base::Error(fmt::format("unsupported URL {}: only http:// is", base::Quote(url))));
  }
  // Raw control characters or spaces would end up in the request line and split it.
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; })) {
    return std::unexpected(
        base::Error(fmt::format("bad URL {}: control character or space", base::Quote(url))));
  }
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target =
      authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  target = target.substr(0, target.find('#'));

  HTTPURL out;
  out.host_header = std::string(authority);
  std::string_view port_text;
  if (authority.starts_with('[')) {
    // In "[::1]:80" the bracket closes at index 4, giving host "::1" and leaving ":80". Taking
    // brackets first keeps the address's own colons from being read as the port separator.
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(base::Error(fmt::format("bad URL {}: unclosed [", base::Quote(url))));
    }
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return std::unexpected(
          base::Error(fmt::format("bad URL {}: text after ]", base::Quote(url))));
    }
    port_text = after.empty() ? after : after.substr(1);
  } else {
    size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  // An "@" means user information before the host, which is refused rather than dialed as part of
  // a name.
  if (out.host.empty() || out.host.find_first_of("@ ") != std::string::npos) {
    return std::unexpected(base::Error(fmt::format("bad URL {}: bad host", base::Quote(url))));
  }
  // An empty port, as in "h:", keeps the default 80.
  if (!port_text.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first non-digit, so "80x" is caught by the check on `end`. The range
    // check comes before the cast to uint16_t, which would turn 65537 into 1.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
      return std::unexpected(base::Error(fmt::format("bad URL {}: bad port", base::Quote(url))));
    }
    out.port = static_cast<uint16_t>(port);
  }
  out.target = target.empty()            ? "/"
               : target.starts_with('?') ? "/" + std::string(target)
                                         : std::string(target);
  return out;
}

base::Result<HTTPResponse> HTTPClient::Do(const HTTPRequest& request) const {
  const std::string context = fmt::format("{} {}", request.method, request.url);
  auto url = ParseHTTPURL(request.url);
  if (!url) return std::unexpected(url.error());
  // The method is written as it stands into the request line, where a blank or line break would
  // split it.
  if (request.method.empty() || request.method.find_first_of(" \r\n\t") != std::string::npos) {
    return std::unexpected(base::Error(fmt::format("{}: bad method", context)));
  }

  std::optional<base::Time> deadline;
  // Set once, before dialing, so all the steps share it: with a 10 s time-out, a dial that takes 4
  // s leaves 6 s for the exchange.
  if (timeout_ > base::Duration::zero()) deadline = base::RealClock().Now() + timeout_;
  auto conn = dialer_(url->host, url->port, deadline);
  if (!conn) return std::unexpected(base::Wrap(conn.error(), context));

  http::request<http::string_body> req;
  req.version(11);
  req.method_string(request.method);
  req.target(url->target);
  req.set(http::field::host, url->host_header);
  // set replaces a field of the same name: a caller's Host overrides the URL's, and of two equal
  // names the last one stays.
  for (const auto& [name, value] : request.headers) req.set(name, value);
  req.keep_alive(false);  // one request per connection: let the server close as soon as it answered
  req.body() = request.body;
  // prepare_payload derives Content-Length from the body, so the body must already be in place. An
  // empty POST still announces a length of 0; a GET without a body skips this.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
      request.method == "PATCH") {
    req.prepare_payload();
  }

  ConnStream stream(**conn, deadline);
  boost::system::error_code ec;
  http::write(stream, req, ec);
  if (ec) return std::unexpected(base::Wrap(stream.ErrorFor(ec), context));

  boost::beast::flat_buffer buffer;
  // Beast's default body limit applies, so an answer beyond it comes back as an error instead of
  // filling memory.
  http::response_parser<http::string_body> parser;
  parser.skip(request.method == "HEAD");  // its Content-Length announces a body that never comes
  http::read(stream, buffer, parser, ec);
  if (ec) return std::unexpected(base::Wrap(stream.ErrorFor(ec), context));
  return HTTPResponse{.status = static_cast<int>(parser.get().result_int()),
                      .body = std::move(parser.get().body())};
}

}  // namespace zerla::util
