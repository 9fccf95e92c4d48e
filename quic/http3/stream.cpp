/*
 * Turns the frames on a request stream into a plain body and back. Read parses frames until a DATA
 * frame is current, then hands out its payload over as many calls as it takes, with
 * bytesRemainingInFrame_ carrying the position between them. The parser, the trailer callback and
 * the payload reads share source_, so each must consume exactly its own bytes to stay aligned on
 * frame boundaries.
 */
#include "quic/http3/stream.h"

#include <algorithm>
#include <variant>

#include "quic/http3/error_codes.h"

namespace quic::http3 {

// parser_ is built from source_ and conn_, which must stay declared before it; conn must not be
// null.
stream::stream(std::shared_ptr<Stream> str, std::shared_ptr<connectionCloser> conn,
               std::shared_ptr<datagrammer> datagrams, trailerParser parseTrailer)
    : forwardingStream(std::move(str)),
      conn_(std::move(conn)),
      source_(forwarded()),
      parser_(source_, *conn_),
      datagrams_(std::move(datagrams)),
      parseTrailer_(std::move(parseTrailer)) {
  buf_.reserve(16);
}

IOResult stream::Read(std::span<uint8_t> p) {
  while (bytesRemainingInFrame_ == 0) {
    auto f = parser_.ParseNext();
    if (!f) return IOResult{.n = 0, .err = f.error()};
    if (const auto* data = std::get_if<dataFrame>(&*f)) {
      if (parsedTrailer_)
        return IOResult{.n = 0, .err = base::Error("DATA frame received after trailers")};
      bytesRemainingInFrame_ = data->Length;
      break;
    }
    if (const auto* headers = std::get_if<headersFrame>(&*f)) {
      if (!parseTrailer_) {
        if (auto dropped = discard(source_, headers->Length); !dropped) {
          return IOResult{.n = 0, .err = dropped.error()};
        }
        continue;
      }
      if (parsedTrailer_) {
        return IOResult{.n = 0,
                        .err = base::Error("additional HEADERS frame received after trailers")};
      }
      // Set before parsing, so that even after a failed parse a further HEADERS or DATA frame is
      // refused.
      parsedTrailer_ = true;
      auto parsed = parseTrailer_(source_, headers->Length);
      if (!parsed) return IOResult{.n = 0, .err = parsed.error()};
      return IOResult{};
    }
    (void)conn_->CloseWithError(ErrCode::kFrameUnexpected, "");
    const char* name = std::holds_alternative<settingsFrame>(*f) ? "settingsFrame" : "goAwayFrame";
    return IOResult{.n = 0,
                    .err = base::Error(fmt::format("peer sent an unexpected frame: {}", name))};
  }
  // With a 100-byte buffer and 30 bytes left, want is 30, so the read stops short of the next
  // frame's header.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(p.size(), bytesRemainingInFrame_));
  if (want == 0) return IOResult{};
  auto n = source_.Read(p.first(want));
  if (!n) return IOResult{.n = 0, .err = n.error()};
  bytesRemainingInFrame_ -= *n;
  return IOResult{.n = *n, .err = std::nullopt};
}

IOResult stream::Write(base::ByteSpan p) {
  buf_.clear();
  dataFrame{.Length = p.size()}.Append(buf_);
  // The header's bytes stay out of the result: n counts bytes of p alone.
  if (IOResult put = forwarded().Write(buf_); put.err)
    return IOResult{.n = 0, .err = std::move(put.err)};
  return forwarded().Write(p);
}

}  // namespace quic::http3
