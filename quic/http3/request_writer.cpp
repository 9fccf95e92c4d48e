/*
 * Turns a request into one HTTP/3 HEADERS frame and sends it. WriteRequestHeader gets the finished
 * frame from writeHeaders, writes it to the stream and then notifies the trace. writeHeaders takes
 * the lock, settles the content length, has encodeHeaders fill headerBuf_ and puts the frame
 * header in front. encodeHeaders checks host, path and header fields first, then emits
 * pseudo-headers before ordinary fields, as HTTP/3 requires. The encoder and headerBuf_ are shared
 * between requests, so they are used under mutex_ and reset before it is released.
 */
#include "quic/http3/request_writer.h"

#include <idn2.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/text.h"
#include "quic/http3/frames.h"
#include "quic/http3/header_conversion.h"

namespace quic::http3 {
namespace {

bool isAscii(std::string_view s) {
  for (char c : s) {
    // Plain char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative and
    // pass as ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A space, '/' or '@' is refused, and so is a non-ASCII byte, which is why asciiHost has to run
// first.
bool validHostHeader(std::string_view host) {
  for (char c : host) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!$%&'()*+,-.:;=[]_~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Never sent from the request's own header map: the writer derives them or HTTP/3 forbids them.
bool isHiddenHeader(std::string_view lower) {
  // The match is exact, so the caller must pass a lowercased name; "Host" would not match.
  return lower == "host" || lower == "content-length" || lower == "connection" ||
         lower == "proxy-connection" || lower == "transfer-encoding" || lower == "upgrade" ||
         lower == "keep-alive";
}

constexpr std::string_view kDefaultUserAgent = "velmora HTTP/3";

}  // namespace

// A Proto of "HTTP/1.1" counts as unset, so such a CONNECT stays a plain tunnel without :path or
// :scheme.
bool isExtendedConnect(const Request& req) {
  return req.Method == "CONNECT" && !req.Proto.empty() && req.Proto != "HTTP/1.1";
}

base::Result<std::string> asciiHost(std::string_view host) {
  if (isAscii(host)) return std::string(host);
  std::string name(host);
  std::string port;
  // A port follows the last colon, unless that colon sits inside an IPv6 literal.
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    name = std::string(host.substr(0, colon));
    // The colon stays with the port: "bücher.example:8443" splits into "bücher.example" and
    // ":8443", and only the first part goes through IDNA.
    port = std::string(host.substr(colon));
  }
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(name.c_str(), &out, IDN2_NONTRANSITIONAL);
  // libidn2 allocates the result with malloc, hence std::free; on failure out may still be null,
  // which unique_ptr leaves alone.
  std::unique_ptr<char, void (*)(void*)> owned(out, std::free);
  if (rc != IDN2_OK) {
    return std::unexpected(base::Error(fmt::format("idna: {}", idn2_strerror(rc))));
  }
  return std::string(owned.get()) + port;
}

base::Result<void> requestWriter::WriteRequestHeader(SendStream& str, const Request& req,
                                                     bool gzip) {
  base::Bytes frame;
  if (auto written = writeHeaders(frame, req, gzip); !written) return written;
  // mutex_ is already released here, so a slow stream does not hold up the encoding of other
  // requests.
  if (IOResult put = str.Write(frame); put.err) return std::unexpected(std::move(*put.err));
  if (auto trace = ContextClientTrace(req.Context); trace && trace->WroteHeaders) {
    trace->WroteHeaders();
  }
  return {};
}

base::Result<void> requestWriter::writeHeaders(base::Bytes& out, const Request& req, bool gzip) {
  std::lock_guard lock(mutex_);
  // The writer is shared: whatever happens, the next request starts from nothing.
  base::ScopeExit reset([this] {
    // Declared after the lock, so it is destroyed first and this cleanup still runs under mutex_.
    headerBuf_.clear();
    encoder_.Reset();
  });
  int64_t contentLength = 0;
  // A body with ContentLength 0 becomes -1, meaning unknown; a plain 0 is kept for requests
  // without a body.
  if (req.Body) contentLength = req.ContentLength != 0 ? req.ContentLength : -1;
  if (auto encoded = encodeHeaders(req, gzip, "", contentLength); !encoded) return encoded;

  base::Bytes frameHeader;
  frameHeader.reserve(128);
  // The frame header carries the section's size, so the section has to be encoded before it.
  headersFrame{.Length = headerBuf_.size()}.Append(frameHeader);
  out.insert(out.end(), frameHeader.begin(), frameHeader.end());
  out.insert(out.end(), headerBuf_.begin(), headerBuf_.end());
  return {};
}

base::Result<void> requestWriter::encodeHeaders(const Request& req, bool addGzipHeader,
                                                std::string_view trailers, int64_t contentLength) {
  auto host = asciiHost(req.Host.empty() ? req.URL.Host : req.Host);
  if (!host) return std::unexpected(host.error());
  if (!validHostHeader(*host)) return std::unexpected(base::Error("http3: invalid Host header"));

  const bool isConnect = req.Method == "CONNECT";
  const bool extendedConnect = isExtendedConnect(req);

  std::string path;
  if (!isConnect || extendedConnect) {
    path = req.URL.RequestURI();
    const auto isOriginOrStar = [](std::string_view p) { return p.starts_with('/') || p == "*"; };
    if (!isOriginOrStar(path)) {
      const std::string prefix = req.URL.Scheme + "://" + *host;
      if (path.starts_with(prefix)) path.erase(0, prefix.size());
      if (!isOriginOrStar(path)) {
        if (!req.URL.Opaque.empty()) {
          return std::unexpected(
              base::Error(fmt::format("invalid request :path {} from URL.Opaque = {}",
                                      base::Quote(path), base::Quote(req.URL.Opaque))));
        }
        return std::unexpected(
            base::Error(fmt::format("invalid request :path {}", base::Quote(path))));
      }
    }
  }

  // All names and values are checked before the first emit, so a bad one leaves no partial section
  // and no trace calls.
  for (const auto& [name, values] : req.Header) {
    if (!validHeaderFieldName(name)) {
      return std::unexpected(
          base::Error(fmt::format("invalid HTTP header name {}", base::Quote(name))));
    }
    for (const std::string& value : values) {
      if (!validHeaderFieldValue(value)) {
        return std::unexpected(base::Error(fmt::format("invalid HTTP header value {} for header {}",
                                                       base::Quote(value), base::Quote(name))));
      }
    }
  }

  const std::shared_ptr<const ClientTrace> trace = ContextClientTrace(req.Context);
  const auto emit = [&](std::string_view name, const std::string& value) {
    std::string lower = lowerASCII(name);
    encoder_.WriteField(HeaderField{.Name = lower, .Value = value});
    if (trace && trace->WroteHeaderField) trace->WroteHeaderField(lower, {value});
  };

  emit(":authority", *host);
  emit(":method", req.Method);
  if (!isConnect || extendedConnect) {
    emit(":path", path);
    emit(":scheme", req.URL.Scheme);
  }
  if (extendedConnect) emit(":protocol", req.Proto);
  if (!trailers.empty()) emit("trailer", std::string(trailers));

  bool didUserAgent = false;
  for (const auto& [name, values] : req.Header) {
    const std::string lower = lowerASCII(name);
    if (isHiddenHeader(lower)) continue;
    if (lower == "user-agent") {
      // Present but empty: the caller asked for no user agent at all.
      didUserAgent = true;
      // Further User-Agent values are dropped; only the first is sent.
      if (values.empty() || values.front().empty()) continue;
      emit(lower, values.front());
      continue;
    }
    for (const std::string& value : values) emit(lower, value);
  }
  const bool needsZeroLength = req.Method == "PUT" || req.Method == "POST" || req.Method == "PATCH";
  // -1 sends no length at all, and 0 is spelled out only for methods that normally carry a body.
  if (contentLength > 0 || (contentLength == 0 && needsZeroLength)) {
    emit("content-length", std::to_string(contentLength));
  }
  if (addGzipHeader) emit("accept-encoding", "gzip");
  if (!didUserAgent) emit("user-agent", std::string(kDefaultUserAgent));

  return encoder_.Close(headerBuf_);
}

}  // namespace quic::http3
