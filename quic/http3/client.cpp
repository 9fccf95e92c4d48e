/*
 * Runs the client half of HTTP/3 on one QUIC connection. Background tasks send SETTINGS, take the
 * server's unidirectional streams and, given a hijacker, offer it the server's bidirectional ones.
 * A request opens its own stream with a watcher task that turns cancellation into stream resets;
 * the header goes out on the caller's thread, the body on another task, and the caller meanwhile
 * reads responses until a final one. The tasks use the connection object through a plain pointer,
 * so its destructor has to end them before the members go.
 */
#include "quic/http3/client.h"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/select.h"
#include "quic/http3/stream_io.h"
#include "quic/http3/stream_tasks.h"

namespace quic::http3 {
namespace {

constexpr wire::StreamErrorCode kRequestCanceled =
    static_cast<wire::StreamErrorCode>(ErrCode::kRequestCanceled);

// The request body as the copy reads it: a failing read resets our send side first, so that
// the server learns the request will never be whole.
class cancelingReader {
 public:
  cancelingReader(ReadCloser& body, Stream& str) : body_(body), str_(str) {}

  IOResult Read(std::span<uint8_t> p) {
    IOResult got = body_.Read(p);
    // The body's end is the normal way out and leaves the send side open for a regular Close.
    if (got.err && !got.err->Is(base::kEOF)) str_.CancelWrite(kRequestCanceled);
    return got;
  }

 private:
  ReadCloser& body_;
  Stream& str_;
};

// Copies up to `limit` bytes (all with a negative limit) from `r` to `w`, or drops them when `w`
// is null; the bytes copied, with the first error other than the body's end.
template <typename R>
std::pair<int64_t, std::optional<base::Error>> copyBody(Stream* w, R& r, std::span<uint8_t> buf,
                                                        int64_t limit) {
  int64_t copied = 0;
  while (limit < 0 || copied < limit) {
    size_t want = buf.size();
    // With a limit of 10000 and an 8192-byte buffer the first read may take 8192 bytes and the
    // next at most 1808, so the copy does not read past the limit.
    if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(limit - copied, want));
    IOResult got = r.Read(buf.first(want));
    // A read may deliver bytes together with its error or end, so they are written before the
    // error is looked at.
    if (got.n > 0 && w != nullptr) {
      IOResult put = w->Write(std::span<const uint8_t>(buf.data(), got.n));
      if (put.err) return {copied + static_cast<int64_t>(put.n), put.err};
    }
    copied += static_cast<int64_t>(got.n);
    if (got.err) {
      if (got.err->Is(base::kEOF)) return {copied, std::nullopt};
      return {copied, got.err};
    }
  }
  return {copied, std::nullopt};
}

// Sends the body as DATA frames; `contentLength` negative: unknown. The body is closed on every
// way out.
std::optional<base::Error> sendRequestBody(Stream& str, ReadCloser& body, int64_t contentLength) {
  // A destructor does the closing because the function returns from several places, among them the
  // early return for an unknown length.
  struct closer {
    ReadCloser& body;
    ~closer() { (void)body.Close(); }
  } closeBody{body};
  std::array<uint8_t, kBodyCopyBufferSize> buf{};
  cancelingReader r(body, str);
  if (contentLength < 0) return copyBody(&str, r, buf, -1).second;
  auto [sent, err] = copyBody(&str, r, buf, contentLength);
  if (err) return err;
  // What the body holds beyond its announced length is only counted, never sent.
  auto [extra, discardErr] = copyBody(nullptr, r, buf, -1);
  if (extra > 0) {
    str.CancelWrite(kRequestCanceled);
    return base::Error(
        fmt::format("http: ContentLength={} with Body length {}", contentLength, sent + extra));
  }
  return discardErr;
}

}  // namespace

std::shared_ptr<ClientConn> newClientConn(std::shared_ptr<Connection> quic, bool enableDatagrams,
                                          std::map<uint64_t, uint64_t> additionalSettings,
                                          streamHijacker hijacker, uniStreamHijacker uniHijacker,
                                          int64_t maxResponseHeaderBytes, bool disableCompression,
                                          std::optional<utils::Logger> logger) {
  // The constructor is private, which rules out std::make_shared. The tasks start only after
  // construction, when the members they use are all in place.
  std::shared_ptr<ClientConn> c(new ClientConn(
      std::move(quic), enableDatagrams, std::move(additionalSettings), std::move(hijacker),
      maxResponseHeaderBytes, disableCompression, std::move(logger)));
  c->start(std::move(uniHijacker));
  return c;
}

// The initializer of conn_ reads quic_, enableDatagrams_ and logger_, so these have to stay
// declared before it in the class.
ClientConn::ClientConn(std::shared_ptr<Connection> quic, bool enableDatagrams,
                       std::map<uint64_t, uint64_t> additionalSettings, streamHijacker hijacker,
                       int64_t maxResponseHeaderBytes, bool disableCompression,
                       std::optional<utils::Logger> logger)
    : quic_(std::move(quic)),
      enableDatagrams_(enableDatagrams),
      additionalSettings_(std::move(additionalSettings)),
      hijacker_(std::move(hijacker)),
      maxResponseHeaderBytes_(maxResponseHeaderBytes <= 0
                                  ? kDefaultMaxResponseHeaderBytes
                                  : static_cast<uint64_t>(maxResponseHeaderBytes)),
      disableCompression_(disableCompression),
      logger_(std::move(logger)),
      conn_(newConnection(quic_->Context(), quic_, enableDatagrams_, protocol::Perspective::kClient,
                          logger_)) {}

void ClientConn::start(uniStreamHijacker uniHijacker) {
  // Without these the connection cannot work at all: no thread for them is fatal.
  controlTask_ =
      std::make_unique<base::Task>([this](const base::Context&) { setupControlStream(); },
                                   base::TaskOptions{.name = "h3-control"});
  // Without a hijacker nothing here accepts these streams, and handleBidirectionalStream can call
  // hijacker_ without testing it.
  if (hijacker_) {
    bidiTask_ = std::make_unique<base::Task>(
        [this](const base::Context& ctx) { handleBidirectionalStreams(ctx); },
        base::TaskOptions{.name = "h3-bidi", .parent = quic_->Context()});
  }
  uniTask_ = std::make_unique<base::Task>(
      [this, uniHijacker = std::move(uniHijacker)](const base::Context& ctx) {
        conn_->handleUnidirectionalStreams(ctx, uniHijacker);
      },
      base::TaskOptions{.name = "h3-uni-accept", .parent = quic_->Context()});
}

ClientConn::~ClientConn() {
  uniTask_.reset();
  bidiTask_.reset();
  controlTask_.reset();
  std::vector<std::unique_ptr<base::Task>> tasks;
  {
    // The list is moved out under the lock and the tasks are ended outside it, so the mutex is not
    // held while a task winds down.
    std::lock_guard lock(requestTasksMx_);
    tasks = std::move(requestTasks_);
  }
  tasks.clear();
}

void ClientConn::setupControlStream() {
  auto str = quic_->OpenUniStream();
  std::optional<base::Error> err;
  if (!str) {
    err = str.error();
  } else {
    // The stream type and the SETTINGS frame go out in one write, in this order: the type tells
    // the server what the stream is, and SETTINGS has to be the first frame on it.
    base::Bytes b;
    b.reserve(64);
    b.push_back(static_cast<uint8_t>(kStreamTypeControl));
    settingsFrame{
        .Datagram = enableDatagrams_, .ExtendedConnect = false, .Other = additionalSettings_}
        .Append(b);
    IOResult put = (*str)->Write(b);
    err = put.err;
  }
  // Failing to open the stream and failing to write to it end the same way: HTTP/3 cannot go on
  // without our SETTINGS, so the whole connection is closed.
  if (err) {
    debug("Setting up connection failed error={}", err->Message());
    (void)conn_->CloseWithError(ErrCode::kInternalError, "");
    return;
  }
  // It carries nothing more, but closing it would tell the server a critical stream ended.
  controlStream_ = *std::move(str);
}

void ClientConn::handleBidirectionalStreams(const base::Context& ctx) {
  streamTasks<Stream> tasks;
  for (;;) {
    auto accepted = quic_->AcceptStream(ctx);
    if (!accepted) {
      debug("accepting bidirectional stream failed error={}", accepted.error().Message());
      break;
    }
    std::shared_ptr<Stream> str = *std::move(accepted);
    const bool started = tasks.start(
        str,
        [this, str](const base::Context& task_ctx) { handleBidirectionalStream(task_ctx, str); },
        {.name = "h3-bidi-stream", .parent = ctx});
    if (!started) {
      // Both directions are reset so that the server does not wait on a stream nobody handles. The
      // loop goes on, as a later stream may find a task again.
      ++refusedStreams_;
      str->CancelRead(static_cast<wire::StreamErrorCode>(ErrCode::kExcessiveLoad));
      str->CancelWrite(static_cast<wire::StreamErrorCode>(ErrCode::kExcessiveLoad));
    }
  }
}

void ClientConn::handleBidirectionalStream(const base::Context& ctx,
                                           const std::shared_ptr<Stream>& str) {
  const ConnectionTracingID* tracing = quic_->Context().Value(ConnectionTracingKey);
  const ConnectionTracingID tracingID = tracing != nullptr ? *tracing : 0;
  streamSource source(*str);
  frameParser parser(source, *conn_,
                     [&](FrameType type, std::optional<base::Error> err) -> base::Result<bool> {
                       return hijacker_(type, tracingID, str, std::move(err));
                     });
  // One parse decides. A type HTTP/3 does not define, or a failed read of the type, goes to the
  // hijacker through the callback above. If it takes the stream, the parse ends in errHijacked and
  // the stream is left alone; any other outcome, a well-formed frame included, closes the
  // connection unless our side is stopping.
  auto f = parser.ParseNext();
  if (!f && f.error().Is(errHijacked())) return;
  // Stopped from our side: the parse failed because of that, not because of the server.
  if (!f && ctx.IsDone()) return;
  if (!f) debug("error handling stream error={}", f.error().Message());
  (void)conn_->CloseWithError(ErrCode::kFrameUnexpected,
                              "received HTTP/3 frame on bidirectional stream");
}

base::Result<std::shared_ptr<requestStream>> ClientConn::OpenRequestStream(
    const base::Context& ctx) {
  return conn_->openRequestStream(ctx, requestWriter_, nullptr, disableCompression_,
                                  maxResponseHeaderBytes_);
}

base::Result<std::shared_ptr<Response>> ClientConn::RoundTrip(const Request& req) {
  auto rsp = roundTrip(req);
  // When the context ends, the watcher resets the stream and the failure seen here is usually a
  // stream error; the caller gets the reason behind it instead.
  if (!rsp && req.Context.IsDone()) return std::unexpected(*req.Context.Err());
  return rsp;
}

bool ClientConn::startRequestTask(std::function<void(const base::Context&)> fn, const char* name) {
  auto task = base::Task::Start(std::move(fn), {.name = name});
  if (!task) {
    ++refusedRequests_;
    return false;
  }
  std::lock_guard lock(requestTasksMx_);
  // Finished tasks are swept out on each start, so the list holds the running ones and those that
  // ended since the last start.
  std::erase_if(requestTasks_, [](const auto& t) { return t->IsFinished(); });
  requestTasks_.push_back(*std::move(task));
  return true;
}

base::Result<std::shared_ptr<Response>> ClientConn::roundTrip(const Request& in) {
  const Request* req = &in;
  Request early;
  // The 0-RTT names exist only inside this process: the request is copied and the copy carries the
  // real method, leaving the caller's request as it was. Taking this branch also skips the
  // handshake wait below.
  if (in.Method == kMethodGet0RTT || in.Method == kMethodHead0RTT) {
    early = in;
    early.Method = in.Method == kMethodGet0RTT ? "GET" : "HEAD";
    req = &early;
  } else if (auto* e = dynamic_cast<EarlyConnection*>(quic_.get())) {
    // The wait fails only through the request's context, whose error is therefore there to return.
    if (!e->HandshakeComplete().Wait(in.Context)) return std::unexpected(*in.Context.Err());
  }

  if (isExtendedConnect(*req)) {
    // The server has to allow Extended CONNECT in its SETTINGS before such a request may be sent,
    // so this wait comes before a stream is opened.
    if (auto got = ReceivedSettings().Wait(Context()); !got) {
      return std::unexpected(got.error());
    }
    if (!Settings()->EnableExtendedConnect) {
      return std::unexpected(base::Error("http3: server didn't enable Extended CONNECT"));
    }
  }

  // Marks the end of the exchange and releases the watcher. It is fired by the callback given to
  // the stream or by the failure path below. Both events are shared because the watcher can
  // outlive this call.
  auto reqDone = std::make_shared<base::Event>();
  auto opened = conn_->openRequestStream(
      req->Context, requestWriter_, [reqDone] { reqDone->Fire(); }, disableCompression_,
      maxResponseHeaderBytes_);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<requestStream> str = *std::move(opened);

  auto watcherDone = std::make_shared<base::Event>();
  // The watcher holds its own references to the stream, the events and the request's context.
  // After a successful return it keeps running while the caller reads the body, so cancelling the
  // context still resets the stream then.
  const bool watching = startRequestTask(
      [reqDone, watcherDone, str, reqCtx = req->Context](const base::Context& ctx) {
        bool canceled = false;
        base::Select(ctx)
            .OnEvent(*reqDone, [] {})
            .OnDone(reqCtx, [&] { canceled = !reqDone->IsFired(); })
            .Wait();
        if (canceled) {
          str->CancelWrite(kRequestCanceled);
          str->CancelRead(kRequestCanceled);
        }
        watcherDone->Fire();
      },
      "h3-req-watch");
  // Without a watcher a cancelled context could not interrupt the exchange, so the request is
  // refused before anything is sent.
  if (!watching) {
    str->CancelWrite(kRequestCanceled);
    str->CancelRead(kRequestCanceled);
    return std::unexpected(base::Error("http3: no task for the request"));
  }

  auto rsp = doRequest(*req, str);
  if (!rsp) {
    // The order matters: firing lets the watcher leave its select, and the wait then makes sure it
    // no longer touches the stream after this call has returned.
    reqDone->Fire();
    (void)watcherDone->Wait(base::Background());
    return std::unexpected(*maybeReplaceError(rsp.error()));
  }
  return rsp;
}

void ClientConn::sendBody(const Request& req, const std::shared_ptr<requestStream>& str) {
  // With a body present, a length of 0 counts as unknown too: the body is then sent to its end and
  // not compared with a length.
  const int64_t contentLength = req.ContentLength > 0 ? req.ContentLength : -1;
  std::optional<base::Error> err = sendRequestBody(*str, *req.Body, contentLength);
  const auto trace = ContextClientTrace(req.Context);
  if (trace && trace->WroteRequest) trace->WroteRequest(err);
  if (err) debug("error writing request error={}", err->Message());
  (void)str->Close();
}

base::Result<std::shared_ptr<Response>> ClientConn::doRequest(
    const Request& req, const std::shared_ptr<requestStream>& str) {
  const auto trace = ContextClientTrace(req.Context);
  if (auto sent = str->SendRequestHeader(req); !sent) {
    if (trace && trace->WroteRequest) trace->WroteRequest(sent.error());
    return std::unexpected(sent.error());
  }
  if (req.Body) {
    // The task gets its own copy of the request, since req may be roundTrip's local one, which is
    // gone once the response is returned. Sending on a separate task also lets a response be read
    // while the body is still going out.
    const bool sending = startRequestTask([this, body = std::make_shared<Request>(req),
                                           str](const base::Context&) { sendBody(*body, str); },
                                          "h3-req-body");
    // sendRequestBody, which normally closes the body, will not run, so the body is closed here
    // and the half-sent request reset.
    if (!sending) {
      (void)req.Body->Close();
      str->CancelWrite(kRequestCanceled);
      return std::unexpected(base::Error("http3: no task for the request body"));
    }
  } else {
    // The header was the whole request, so success is reported at once and the send side ends.
    if (trace && trace->WroteRequest) trace->WroteRequest(std::nullopt);
    (void)str->Close();
  }

  for (int informational = 0;;) {
    auto rsp = str->ReadResponse();
    if (!rsp) return std::unexpected(rsp.error());
    const int code = (*rsp)->StatusCode;
    // 101 counts as final although it is a 1xx code. A 103 followed by a 200 goes round the loop
    // once and returns the 200.
    if (code < 100 || code >= 200 || code == 101) {
      (*rsp)->TLS = quic_->ConnectionState();
      (*rsp)->Request = std::make_shared<const Request>(req);
      return rsp;
    }
    // The count rises before the comparison: five informational responses pass and the sixth fails
    // the request.
    if (++informational > kMax1xxResponses) {
      return std::unexpected(base::Error("http: too many 1xx informational responses"));
    }
    if (trace && trace->Got1xxResponse) {
      // An error from this hook ends the exchange. For a 100 it runs before Got100Continue, so its
      // refusal keeps the second hook from being called.
      if (auto ok = trace->Got1xxResponse(code, (*rsp)->Header); !ok) {
        return std::unexpected(ok.error());
      }
    }
    if (code == 100 && trace && trace->Got100Continue) trace->Got100Continue();
  }
}

}  // namespace quic::http3
