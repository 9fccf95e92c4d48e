/*
 * Implements the client's side of an HTTP/3 request stream, from opening it on the connection to
 * reading the response body. The connection opens a QUIC stream, registers its datagram queue, and
 * creates the Response up front so that the trailer callback and the request stream share it.
 * SendRequestHeader must come first, because it records whether gzip was offered and whether the
 * method is CONNECT. ReadResponse uses both to shape the body, and Read works only once that has
 * succeeded. Failures confined to the request cancel both stream directions, while a wrong first
 * frame or an undecodable section closes the connection.
 */
#include "quic/http3/request_stream.h"

#include <variant>
#include <vector>

#include <fmt/format.h>

#include "quic/http3/body.h"
#include "quic/http3/conn.h"
#include "quic/http3/gzip_reader.h"
#include "quic/http3/header_conversion.h"
#include "quic/internal/qerr/errors.h"

namespace quic::http3 {
namespace {

// The response's first bytes: its first read that brings any calls the got-first-response-byte
// hook, once per request stream.
class tracingReader final : public quicvarint::Source {
 public:
  // Keeps references to the source and the flag, so it must not outlive either. ReadResponse
  // creates it on its own stack, while the flag lives in the request stream.
  tracingReader(quicvarint::Source& r, bool& first, const ClientTrace* trace)
      : r_(r), first_(first), trace_(trace) {}

  base::Result<size_t> Read(std::span<uint8_t> p) override {
    auto n = r_.Read(p);
    // Failed and empty reads leave the flag unset, so the hook waits for a read that really brings
    // bytes.
    if (n && *n > 0 && !first_) {
      first_ = true;
      if (trace_ != nullptr && trace_->GotFirstResponseByte) trace_->GotFirstResponseByte();
    }
    return n;
  }

 private:
  quicvarint::Source& r_;
  bool& first_;
  const ClientTrace* trace_;
};

bool isSuccessfulConnectStatus(int code) { return code >= 200 && code < 300; }

}  // namespace

base::Result<std::shared_ptr<requestStream>> connection::openRequestStream(
    const base::Context& ctx, std::shared_ptr<requestWriter> writer, std::function<void()> reqDone,
    bool disableCompression, uint64_t maxHeaderBytes) {
  auto opened = quic_->OpenStreamSync(ctx);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<Stream> str = *std::move(opened);
  const protocol::StreamID id = str->StreamID();
  auto datagrams = newDatagrammer(id);
  {
    // Held for the map insert only. The wait for a stream above happens without the lock.
    std::lock_guard lock(streamMx_);
    streams_[id] = datagrams;
  }
  auto tracked = stateTrackingStream::New(std::move(str), weak_from_this(), datagrams);
  auto response = std::make_shared<Response>();
  auto h3 = std::make_shared<stream>(
      std::move(tracked), shared_from_this(), datagrams,
      // The response holds its body, which holds this stream: the response is held weakly.
      [weak = weak_from_this(), rsp = std::weak_ptr<Response>(response), maxHeaderBytes](
          quicvarint::Source& r, uint64_t length) -> base::Result<void> {
        // The connection is held weakly as well, and trailers arriving after it has gone fail as a
        // closed network connection.
        auto self = weak.lock();
        if (!self) return std::unexpected(qerr::ErrNetClosed());
        auto trailers = self->decodeTrailers(r, length, maxHeaderBytes);
        if (!trailers) return std::unexpected(trailers.error());
        // If the caller has dropped the response, the trailers have still been read and checked,
        // and only the result is discarded.
        if (auto response = rsp.lock()) response->Trailer = *std::move(trailers);
        return {};
      });
  return std::make_shared<requestStream>(std::move(h3), shared_from_this(), std::move(writer),
                                         std::move(reqDone), disableCompression, maxHeaderBytes,
                                         std::move(response), ContextClientTrace(ctx));
}

base::Result<http3::Header> connection::decodeTrailers(quicvarint::Source& r, uint64_t length,
                                                       uint64_t maxHeaderBytes) {
  // Compared before the buffer is allocated, so the peer's announced length can't force a large
  // allocation. A length equal to the limit passes: with 64, a section of 64 bytes is read and one
  // of 65 is refused.
  if (length > maxHeaderBytes) {
    return std::unexpected(base::Error(
        fmt::format("HEADERS frame too large: {} bytes (max: {})", length, maxHeaderBytes)));
  }
  std::vector<uint8_t> section(static_cast<size_t>(length));
  if (auto read = readFull(r, section); !read) return std::unexpected(read.error());
  auto fields = decoder_.DecodeFull(section);
  if (!fields) return std::unexpected(fields.error());
  return parseTrailers(*fields);
}

requestStream::requestStream(std::shared_ptr<stream> str, std::shared_ptr<connection> conn,
                             std::shared_ptr<requestWriter> writer, std::function<void()> reqDone,
                             bool disableCompression, uint64_t maxHeaderBytes,
                             std::shared_ptr<Response> response,
                             std::shared_ptr<const ClientTrace> trace)
    : forwardingStream(str),
      str_(std::move(str)),
      conn_(std::move(conn)),
      requestWriter_(std::move(writer)),
      reqDone_(std::move(reqDone)),
      disableCompression_(disableCompression),
      maxHeaderBytes_(maxHeaderBytes),
      response_(std::move(response)),
      trace_(std::move(trace)) {}

void requestStream::stopBoth(ErrCode code) {
  str_->CancelRead(static_cast<wire::StreamErrorCode>(code));
  str_->CancelWrite(static_cast<wire::StreamErrorCode>(code));
}

base::Result<void> requestStream::SendRequestHeader(const Request& req) {
  if (sentRequest_) {
    return std::unexpected(base::Error("http3: invalid duplicate use of SendRequestHeader"));
  }
  // A caller who set Accept-Encoding expects to see the encoded bytes, and a Range counts bytes of
  // the representation as served, so neither gets gzip added behind its back.
  requestedGzip_ = !disableCompression_ && req.Method != "HEAD" &&
                   !req.Header.Has("Accept-Encoding") && !req.Header.Has("Range");
  isConnect_ = req.Method == "CONNECT";
  // Set before writing, so a failed write also uses up the single attempt.
  sentRequest_ = true;
  return requestWriter_->WriteRequestHeader(str_->quicStream(), req, requestedGzip_);
}

base::Result<std::shared_ptr<Response>> requestStream::ReadResponse() {
  tracingReader traced(str_->source(), firstByte_, trace_.get());
  frameParser parser(traced, *conn_);
  auto f = parser.ParseNext();
  if (!f) {
    stopBoth(ErrCode::kFrameError);
    return std::unexpected(base::Errorf("http3: parsing frame failed: {}", f.error()));
  }
  const auto* hf = std::get_if<headersFrame>(&*f);
  // A wrong first frame breaks the protocol for the connection, so unlike the stream errors around
  // it this closes the connection.
  if (hf == nullptr) {
    (void)conn_->CloseWithError(ErrCode::kFrameUnexpected,
                                "expected first frame to be a HEADERS frame");
    return std::unexpected(base::Error("http3: expected first frame to be a HEADERS frame"));
  }
  if (hf->Length > maxHeaderBytes_) {
    stopBoth(ErrCode::kFrameError);
    return std::unexpected(base::Error(fmt::format(
        "http3: HEADERS frame too large: {} bytes (max: {})", hf->Length, maxHeaderBytes_)));
  }
  std::vector<uint8_t> section(static_cast<size_t>(hf->Length));
  // Reads past the tracing wrapper, because parsing the frame header has already brought the first
  // byte.
  if (auto read = readFull(str_->source(), section); !read) {
    stopBoth(ErrCode::kIncompleteRequest);
    return std::unexpected(
        base::Errorf("http3: failed to read response headers: {}", read.error()));
  }
  auto fields = conn_->decoder().DecodeFull(section);
  if (!fields) {
    (void)conn_->CloseWithError(ErrCode::kGeneralProtocolError, "");
    return std::unexpected(
        base::Errorf("http3: failed to decode response headers: {}", fields.error()));
  }
  Response& rsp = *response_;
  if (auto updated = updateResponseFromHeaders(rsp, *fields); !updated) {
    stopBoth(ErrCode::kMessageError);
    return std::unexpected(base::Errorf("http3: invalid response: {}", updated.error()));
  }

  // The length limit is taken before the changes below, so for a gzip response it counts
  // compressed bytes. A negative length means unknown and sets no limit.
  std::shared_ptr<ReadCloser> respBody = std::make_shared<hijackableBody>(
      str_, rsp.ContentLength >= 0 ? std::optional<int64_t>(rsp.ContentLength) : std::nullopt,
      reqDone_);
  // These carry no body whatever their header says.
  const bool noBody = (rsp.StatusCode >= 100 && rsp.StatusCode < 200) || rsp.StatusCode == 204 ||
                      (isConnect_ && isSuccessfulConnectStatus(rsp.StatusCode));
  // Only an unknown length becomes 0. One that the peer declared is left as it was.
  if (noBody && rsp.ContentLength == -1) rsp.ContentLength = 0;
  if (requestedGzip_ && rsp.Header.Get("Content-Encoding") == "gzip") {
    // Both headers describe the compressed bytes, which the caller never sees. The decompressed
    // size isn't known in advance, hence -1.
    rsp.Header.Del("Content-Encoding");
    rsp.Header.Del("Content-Length");
    rsp.ContentLength = -1;
    rsp.Uncompressed = true;
    respBody = std::make_shared<gzipReader>(std::move(respBody));
  }
  // Read and the response's Body share one object, so bytes taken through one are gone from the
  // other.
  responseBody_ = respBody;
  rsp.Body = std::move(respBody);
  return response_;
}

IOResult requestStream::Read(std::span<uint8_t> p) {
  // Still null after a ReadResponse that failed, so reads are refused then too.
  if (!responseBody_) {
    return IOResult{
        .n = 0,
        .err = base::Error(
            "http3: invalid use of RequestStream.Read: need to call ReadResponse first")};
  }
  return responseBody_->Read(p);
}

}  // namespace quic::http3
