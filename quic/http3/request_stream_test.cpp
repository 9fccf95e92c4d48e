// Request streams and response bodies over a loopback QUIC pair whose server side is a scripted
// peer: it reads our request's HEADERS and answers with raw frames.
#include "quic/http3/request_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/eventually.h"
#include "quic/http3/body.h"
#include "quic/http3/conn.h"
#include "quic/http3/testing/quic_pair.h"
#include "quic/http3/testing/scripted_frames.h"
#include "quic/quicvarint/varint.h"
#include "quic/stream_errors.h"

namespace quic::http3 {
namespace {

using testing::awaitApplicationClose;
using testing::dataFrameOf;
using testing::headersFrameOf;
using testing::kWatchdog;
using testing::QUICPair;
using testing::WatchdogContext;

using Fields = std::vector<HeaderField>;

constexpr uint64_t code(ErrCode c) { return static_cast<uint64_t>(c); }

// A stream that counts the stops asked of it; all else passes on.
class countingStream final : public forwardingStream {
 public:
  explicit countingStream(std::shared_ptr<Stream> s) : forwardingStream(std::move(s)) {}
  void CancelRead(wire::StreamErrorCode c) override {
    // Noted before it is passed on, so the lists hold the calls made on this stream whether or not
    // the underlying one acts on them.
    cancelReads.push_back(c);
    forwardingStream::CancelRead(c);
  }
  void CancelWrite(wire::StreamErrorCode c) override {
    cancelWrites.push_back(c);
    forwardingStream::CancelWrite(c);
  }

  std::vector<wire::StreamErrorCode> cancelReads;  // read by the test once the reader is done
  std::vector<wire::StreamErrorCode> cancelWrites;
};

// The client's QUIC connection, handing out counting request streams.
class countingConn final : public Connection {
 public:
  explicit countingConn(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  base::Result<std::shared_ptr<Stream>> OpenStreamSync(const base::Context& ctx) override {
    auto s = c_->OpenStreamSync(ctx);
    if (!s) return s;
    // Replaced on each successful open, so after several requests the tests see the stops of the
    // newest stream only. Streams from OpenStream aren't counted.
    last = std::make_shared<countingStream>(*s);
    return last;
  }
  base::Result<std::shared_ptr<Stream>> OpenStream() override { return c_->OpenStream(); }
  base::Result<std::shared_ptr<Stream>> AcceptStream(const base::Context& ctx) override {
    return c_->AcceptStream(ctx);
  }
  base::Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(const base::Context& ctx) override {
    return c_->AcceptUniStream(ctx);
  }
  base::Result<void> CloseWithError(qerr::ApplicationErrorCode c, std::string_view r) override {
    return c_->CloseWithError(c, r);
  }
  quic::ConnectionState ConnectionState() override { return c_->ConnectionState(); }
  base::Context Context() const override { return c_->Context(); }
  base::Endpoint LocalAddr() const override { return c_->LocalAddr(); }
  base::Result<std::shared_ptr<SendStream>> OpenUniStream() override { return c_->OpenUniStream(); }
  base::Result<std::shared_ptr<SendStream>> OpenUniStreamSync(const base::Context& ctx) override {
    return c_->OpenUniStreamSync(ctx);
  }
  base::Result<base::Bytes> ReceiveDatagram(const base::Context& ctx) override {
    return c_->ReceiveDatagram(ctx);
  }
  base::Endpoint RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Result<void> SendDatagram(base::ByteSpan p) override { return c_->SendDatagram(p); }

  std::shared_ptr<countingStream> last;

 private:
  std::shared_ptr<Connection> c_;
};

// Lets a stream be tested without a connection behind it: a request to close succeeds and does
// nothing.
class nullCloser final : public connectionCloser {
 public:
  base::Result<void> CloseWithError(ErrCode, std::string_view) override { return {}; }
};

std::string gzipped(std::string_view plain) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // Large enough for the whole result, so a single deflate call with Z_FINISH has to reach the end
  // of the stream.
  std::string out(deflateBound(&z, plain.size()) + 32, '\0');
  // The cast only satisfies zlib's non-const input pointer. Deflate doesn't write to its input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused zero bytes, which would otherwise follow the gzip data into the DATA
  // frame.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// What a body read gave: its bytes and the error it ended with.
struct readAll {
  std::string bytes;
  // Left empty only when drain gave up, so tests assert it before looking at the error itself.
  std::optional<base::Error> err;
};

// Anything with a body's Read: a body, or the request stream reading its response body.
template <typename R>
readAll drain(R& r, size_t chunk = 1024) {
  readAll got;
  std::vector<uint8_t> buf(chunk);
  // The bound turns a body that keeps returning without an error into a test failure instead of a
  // hang.
  for (int reads = 0; reads < 100000; ++reads) {
    IOResult r1 = r.Read(buf);
    // Appended before the error is looked at, since one read may return both bytes and an error.
    got.bytes.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r1.n));
    if (r1.err) {
      got.err = r1.err;
      return got;
    }
  }
  ADD_FAILURE() << "the body never ended";
  return got;
}

// A client request stream on one side, the scripted peer's raw stream on the other.
class RequestStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair_.client && pair_.server);
    // Only the client gets an HTTP/3 connection, on top of the counting wrapper. The server end
    // stays plain QUIC, so the tests can send frames that a proper peer would not.
    clientQuic_ = std::make_shared<countingConn>(pair_.client);
    conn_ =
        newConnection(clientQuic_->Context(), clientQuic_, true, protocol::Perspective::kClient);
  }

  // Opens a request stream and sends `req` on it; the peer takes the stream and reads the
  // request's fields.
  void Send(const Request& req, bool disableCompression = false, uint64_t maxHeaderBytes = 16384,
            const base::Context& ctx = WatchdogContext()) {
    auto opened = conn_->openRequestStream(
        ctx, writer_, [this] { ++reqDone_; }, disableCompression, maxHeaderBytes);
    ASSERT_TRUE(opened) << opened.error();
    str_ = *opened;
    // Has to come before the accept below: a QUIC peer learns of a stream from the first frame
    // sent on it, so the accept would otherwise wait until the watchdog fires.
    ASSERT_TRUE(str_->SendRequestHeader(req));
    auto accepted = pair_.server->AcceptStream(WatchdogContext());
    ASSERT_TRUE(accepted) << accepted.error();
    peer_ = *accepted;
    // Takes the request's HEADERS off the stream, so that later reads from `peer_` start at the
    // request body.
    auto fields = testing::readHeaderFields(*peer_);
    ASSERT_TRUE(fields) << fields.error();
    requestFields_ = *fields;
  }

  Request Get(std::string_view url = "https://localhost/") {
    return testing::requestFor("GET", url);
  }

  // The peer's answer, then the end of its side of the stream.
  void Answer(const std::vector<base::Bytes>& frames, bool fin = true) {
    // Joined into a single write, so the scripted frames reach the stream back to back.
    base::Bytes all;
    for (const base::Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
    IOResult put = peer_->Write(all);
    ASSERT_FALSE(put.err) << *put.err;
    if (fin) {
      ASSERT_TRUE(peer_->Close());
    }
  }

  [[nodiscard]] bool RequestHas(std::string_view name) const {
    // Names are compared as they came over the wire, so callers pass them in lower case.
    for (const HeaderField& f : requestFields_) {
      if (f.Name == name) return true;
    }
    return false;
  }

  // The peer's read side ends with a reset carrying `c`, and its writes with a stop carrying it.
  void ExpectPeerStopped(ErrCode c) {
    // Skips whatever data comes before the reset, keeping only the error that ends the loop.
    std::vector<uint8_t> buf(256);
    std::optional<base::Error> readErr;
    while (!readErr) readErr = peer_->Read(buf).err;
    const auto* reset = readErr->As<StreamError>();
    ASSERT_NE(reset, nullptr) << *readErr;
    EXPECT_EQ(reset->ErrorCode, code(c));
    testing::expectStopSending(*peer_, code(c));
  }

  QUICPair pair_;
  std::shared_ptr<countingConn> clientQuic_;
  std::shared_ptr<connection> conn_;
  std::shared_ptr<requestWriter> writer_ = std::make_shared<requestWriter>();
  std::shared_ptr<requestStream> str_;
  std::shared_ptr<Stream> peer_;
  Fields requestFields_;
  // Counts over the whole test, not per request, so a test that sends several requests would see
  // their sum.
  std::atomic<int> reqDone_{0};
};

TEST_F(RequestStreamTest, TooMuchDataStopsBothDirectionsOnce) {
  ASSERT_NO_FATAL_FAILURE(Send(Get()));
  // The peer's side stays open, so that its writes can tell of our stop-sending.
  Answer({headersFrameOf({{":status", "200"}, {"content-length", "5"}}), dataFrameOf("abcdef")},
         /*fin=*/false);
  auto rsp = str_->ReadResponse();
  ASSERT_TRUE(rsp) << rsp.error();
  EXPECT_EQ((*rsp)->ContentLength, 5);
  // The declared length is 5 and six bytes arrive: five are delivered, and the sixth turns into
  // the error.
  readAll got = drain(*str_);
  EXPECT_EQ(got.bytes, "abcde");
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err->Is(errTooMuchData()));
  // Reading on must repeat the error without stopping the stream again, which is why the lists
  // below are expected to hold one entry each.
  for (int again = 0; again < 3; ++again) {
    std::vector<uint8_t> buf(8);
    IOResult more = str_->Read(buf);
    EXPECT_EQ(more.n, 0u);
    ASSERT_TRUE(more.err);
    EXPECT_EQ(more.err->Message(), "peer sent too much data");
  }
  const auto msg = static_cast<wire::StreamErrorCode>(ErrCode::kMessageError);
  EXPECT_EQ(clientQuic_->last->cancelReads, std::vector<wire::StreamErrorCode>{msg});
  EXPECT_EQ(clientQuic_->last->cancelWrites, std::vector<wire::StreamErrorCode>{msg});
  ExpectPeerStopped(ErrCode::kMessageError);
  EXPECT_EQ(reqDone_.load(), 1);
}

TEST_F(RequestStreamTest, ShortBodyEndsWithoutError) {
  ASSERT_NO_FATAL_FAILURE(Send(Get()));
  // Three bytes of a declared five, then the end of the stream. Only an excess is an error, so the
  // body ends with plain EOF and nothing is cancelled.
  Answer({headersFrameOf({{":status", "200"}, {"content-length", "5"}}), dataFrameOf("abc")});
  auto rsp = str_->ReadResponse();
  ASSERT_TRUE(rsp) << rsp.error();
  readAll got = drain(*(*rsp)->Body);
  EXPECT_EQ(got.bytes, "abc");
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err->Is(base::kEOF)) << *got.err;
  EXPECT_TRUE(clientQuic_->last->cancelReads.empty());
}

TEST_F(RequestStreamTest, ContentLengthOfBodilessResponses) {
  struct Case {
    const char* status;
    std::string method;
    int64_t length;
  };
  // None of the answers declares a length. The first three can't have a body and so report 0,
  // while an ordinary 200 to a GET keeps -1 for unknown.
  const Case cases[] = {
      {"204", "GET", 0},
      {"103", "GET", 0},
      {"200", "CONNECT", 0},
      {"200", "GET", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.method);
    Request req = Get();
    // A CONNECT request names only a host and port, so the URL is emptied and just the host is
    // set.
    if (c.method == "CONNECT") {
      req.Method = "CONNECT";
      req.URL = URL();
      req.URL.Host = "a:1";
    }
    // Runs on the same connection for each case, replacing `str_` and `peer_` with a new pair of
    // stream ends.
    ASSERT_NO_FATAL_FAILURE(Send(req));
    Answer({headersFrameOf({{":status", c.status}})});
    auto rsp = str_->ReadResponse();
    ASSERT_TRUE(rsp) << rsp.error();
    EXPECT_EQ((*rsp)->ContentLength, c.length);
  }
}

TEST_F(RequestStreamTest, Trailers) {
  struct Case {
    const char* name;
    std::vector<base::Bytes> after;  // frames after the body's DATA
    const char* error;               // nullptr: the body ends cleanly
  };
  const base::Bytes trailers = headersFrameOf({{"x-sum", "5"}, {"x-status", "ok"}});
  const Case cases[] = {
      {"one trailer section", {trailers}, nullptr},
      {"a second trailer section",
       {trailers, trailers},
       "additional HEADERS frame received after trailers"},
      {"DATA after trailers", {trailers, dataFrameOf("x")}, "DATA frame received after trailers"},
      {"pseudo header in trailers",
       {headersFrameOf({{":status", "200"}})},
       "http3: received pseudo header in trailer: :status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Send(Get()));
    std::vector<base::Bytes> frames = {
        headersFrameOf({{":status", "200"}, {"trailer", "x-sum, x-status"}}), dataFrameOf("hi")};
    frames.insert(frames.end(), c.after.begin(), c.after.end());
    Answer(frames);
    auto rsp = str_->ReadResponse();
    ASSERT_TRUE(rsp) << rsp.error();
    // The names come from the `trailer` header and exist before the body is read. Their values
    // arrive only when the trailing HEADERS frame is reached.
    EXPECT_TRUE((*rsp)->Trailer.Has("X-Sum")) << "announced";
    readAll got = drain(*str_);
    // Bytes received before the bad frame are delivered in the failing cases too. The error comes
    // only after them.
    EXPECT_EQ(got.bytes, "hi");
    ASSERT_TRUE(got.err);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.err->Is(base::kEOF)) << *got.err;
      // Checked after the drain, because reading the body to its end is what runs the trailer
      // callback.
      EXPECT_EQ((*rsp)->Trailer.Get("X-Sum"), "5");
      EXPECT_EQ((*rsp)->Trailer.Get("X-Status"), "ok");
    } else {
      EXPECT_EQ(got.err->Message(), c.error);
    }
  }
}

TEST_F(RequestStreamTest, TransparentGzip) {
  // A long run of one letter packs very small, so the declared compressed length is far below the
  // number of bytes the caller reads.
  const std::string plain(10000, 'z');
  const std::string packed = gzipped(plain);
  ASSERT_NO_FATAL_FAILURE(Send(Get()));
  EXPECT_TRUE(RequestHas("accept-encoding"));
  Answer({headersFrameOf({{":status", "200"},
                          {"content-encoding", "gzip"},
                          {"content-length", std::to_string(packed.size())}}),
          dataFrameOf(packed)});
  auto rsp = str_->ReadResponse();
  ASSERT_TRUE(rsp) << rsp.error();
  EXPECT_EQ((*rsp)->ContentLength, -1);
  EXPECT_TRUE((*rsp)->Uncompressed);
  EXPECT_FALSE((*rsp)->Header.Has("Content-Encoding"));
  EXPECT_FALSE((*rsp)->Header.Has("Content-Length"));
  // At 333 bytes a read, 10000 bytes take at least 31 reads, so the decompressor has to keep its
  // state between calls.
  readAll got = drain(*str_, 333);
  EXPECT_EQ(got.bytes, plain);
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err->Is(base::kEOF)) << *got.err;
}

TEST_F(RequestStreamTest, GzipNotOffered) {
  struct Case {
    const char* name;
    const char* header;  // set on the request
    std::string method;
    bool disable;
  };
  const Case cases[] = {
      {"Range", "Range", "GET", false},
      {"own Accept-Encoding", "Accept-Encoding", "GET", false},
      {"HEAD", nullptr, "HEAD", false},
      {"compression disabled", nullptr, "GET", true},
  };
  const std::string packed = gzipped("hello");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = Get();
    req.Method = c.method;
    // The same value serves both headers, since only the presence of either one is tested when
    // deciding about gzip.
    if (c.header != nullptr) req.Header.Add(c.header, "bytes=0-4");
    ASSERT_NO_FATAL_FAILURE(Send(req, c.disable));
    int offered = 0;
    for (const HeaderField& f : requestFields_) {
      // The value is compared as well: in the "own Accept-Encoding" case the header may be sent
      // with the caller's value, which doesn't count as our offer.
      if (f.Name == "accept-encoding" && f.Value == "gzip") ++offered;
    }
    EXPECT_EQ(offered, 0);
    // A gzip answer we did not ask for is handed over as it came.
    Answer(
        {headersFrameOf({{":status", "200"}, {"content-encoding", "gzip"}}), dataFrameOf(packed)});
    auto rsp = str_->ReadResponse();
    ASSERT_TRUE(rsp) << rsp.error();
    EXPECT_EQ((*rsp)->Header.Get("Content-Encoding"), "gzip");
    EXPECT_FALSE((*rsp)->Uncompressed);
    EXPECT_EQ(drain(*str_).bytes, packed);
  }
}

TEST_F(RequestStreamTest, BadGzipHeaderIsKept) {
  ASSERT_NO_FATAL_FAILURE(Send(Get()));
  Answer({headersFrameOf({{":status", "200"}, {"content-encoding", "gzip"}}),
          dataFrameOf("this is not gzip at all")});
  // Succeeds even though the body is not gzip, because the compressed data is first looked at when
  // the body is read.
  auto rsp = str_->ReadResponse();
  ASSERT_TRUE(rsp) << rsp.error();
  // The second round shows that the error sticks, rather than the reader trying to parse a header
  // from the bytes that follow.
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> buf(64);
    IOResult got = str_->Read(buf);
    EXPECT_EQ(got.n, 0u);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err->Message(), "gzip: invalid header");
  }
}

TEST_F(RequestStreamTest, WritesOneDataFramePerCall) {
  ASSERT_NO_FATAL_FAILURE(Send(Get()));
  // An empty write isn't dropped: it shows up below as a DATA frame of length 0.
  ASSERT_FALSE(str_->Write({}).err);
  const std::string body = "abc";
  ASSERT_FALSE(str_->Write(base::ByteSpan(reinterpret_cast<const uint8_t*>(body.data()), 3)).err);
  ASSERT_TRUE(str_->Close());
  std::string got;
  std::vector<uint8_t> buf(64);
  for (;;) {
    IOResult r = peer_->Read(buf);
    got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) break;
  }
  // The frames are 00 00 (DATA, length 0) and 00 03 followed by the body. The literal is split
  // because `\x03abc` would be read as one hex escape, and the length 7 is given because the text
  // contains zero bytes.
  EXPECT_EQ(got, std::string("\x00\x00\x00\x03"
                             "abc",
                             7));
}

TEST_F(RequestStreamTest, RequestDoneFiresOnce) {
  ASSERT_NO_FATAL_FAILURE(Send(Get()));
  Answer({headersFrameOf({{":status", "200"}}), dataFrameOf("abc")});
  auto rsp = str_->ReadResponse();
  ASSERT_TRUE(rsp) << rsp.error();
  // The response's headers alone don't finish the request. Reading the body to its end does.
  EXPECT_EQ(reqDone_.load(), 0);
  EXPECT_TRUE(drain(*str_).err);
  EXPECT_EQ(reqDone_.load(), 1);
  // Closing a body that has already ended must not report the request as done again, though it
  // still cancels the read side, as the last check shows.
  ASSERT_TRUE((*rsp)->Body->Close());
  EXPECT_EQ(reqDone_.load(), 1);
  const auto cancelled = static_cast<wire::StreamErrorCode>(ErrCode::kRequestCanceled);
  EXPECT_EQ(clientQuic_->last->cancelReads, std::vector<wire::StreamErrorCode>{cancelled});
}

TEST_F(RequestStreamTest, FirstResponseByteHookFiresOnce) {
  int firstBytes = 0;
  auto trace = std::make_shared<ClientTrace>();
  trace->GotFirstResponseByte = [&] { ++firstBytes; };
  // The hook travels in the context given to openRequestStream, which takes it out and stores it
  // in the request stream.
  ASSERT_NO_FATAL_FAILURE(Send(Get(), false, 16384, WithClientTrace(WatchdogContext(), trace)));
  // Opening the stream and sending the request bring no response bytes, so the hook must not have
  // run yet.
  EXPECT_EQ(firstBytes, 0);
  Answer({headersFrameOf({{":status", "200"}}), dataFrameOf("abc"), dataFrameOf("def")});
  auto rsp = str_->ReadResponse();
  ASSERT_TRUE(rsp) << rsp.error();
  // One byte per read makes for many reads after the first, and none of them may run the hook
  // again.
  EXPECT_EQ(drain(*str_, 1).bytes, "abcdef");
  EXPECT_EQ(firstBytes, 1);
}

TEST_F(RequestStreamTest, MisuseOfTheRequestStream) {
  ASSERT_NO_FATAL_FAILURE(Send(Get()));
  // Send has already used the one permitted call, so this one is refused before anything is
  // written.
  auto again = str_->SendRequestHeader(Get());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "http3: invalid duplicate use of SendRequestHeader");
  std::vector<uint8_t> buf(8);
  // No response has been read, so there is no body yet and the call returns an error instead of
  // waiting for the peer.
  IOResult early = str_->Read(buf);
  ASSERT_TRUE(early.err);
  EXPECT_EQ(early.err->Message(),
            "http3: invalid use of RequestStream.Read: need to call ReadResponse first");
}

TEST_F(RequestStreamTest, ResponseRefusalsStopTheStream) {
  struct Case {
    const char* name;
    std::vector<base::Bytes> frames;
    bool fin;
    const char* error;
    ErrCode stop;
  };
  // The frame header still announces the full length, so with the last byte gone the section ends
  // early once the stream is finished.
  base::Bytes cut = headersFrameOf({{":status", "200"}});
  cut.pop_back();
  // `fin` is true where the input is incomplete, as the reader would otherwise wait for more. In
  // the last case a lone 0x01 is a frame type without its length. The 80 tildes exceed the limit
  // of 64 because Huffman coding would only lengthen them, so they are sent as they are.
  const Case cases[] = {
      {"section above the limit",
       {headersFrameOf({{":status", "200"}, {"x-a", std::string(80, '~')}})},
       false,
       "http3: HEADERS frame too large: ",
       ErrCode::kFrameError},
      {"section cut short",
       {cut},
       true,
       "http3: failed to read response headers: ",
       ErrCode::kIncompleteRequest},
      {"invalid response",
       {headersFrameOf({{"x-a", "1"}})},
       false,
       "http3: invalid response: missing status field",
       ErrCode::kMessageError},
      {"unparsable first frame",
       {base::Bytes{0x01}},
       true,
       "http3: parsing frame failed: ",
       ErrCode::kFrameError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Send(Get(), false, /*maxHeaderBytes=*/64));
    Answer(c.frames, c.fin);
    auto rsp = str_->ReadResponse();
    ASSERT_FALSE(rsp.has_value());
    EXPECT_THAT(rsp.error().Message(), ::testing::StartsWith(c.error));
    const auto want = static_cast<wire::StreamErrorCode>(c.stop);
    // Opening a stream makes a new counting wrapper, so exactly one stop per direction is expected
    // in each case.
    EXPECT_EQ(clientQuic_->last->cancelReads, std::vector<wire::StreamErrorCode>{want});
    EXPECT_EQ(clientQuic_->last->cancelWrites, std::vector<wire::StreamErrorCode>{want});
  }
}

TEST_F(RequestStreamTest, TrailersAboveTheLimitAreRefusedUnread) {
  ASSERT_NO_FATAL_FAILURE(Send(Get(), false, /*maxHeaderBytes=*/64));
  Answer({headersFrameOf({{":status", "200"}}), dataFrameOf("hi"),
          headersFrameOf({{"x-a", std::string(80, '~')}})});
  auto rsp = str_->ReadResponse();
  ASSERT_TRUE(rsp) << rsp.error();
  readAll got = drain(*str_);
  // The limit applies to the trailers by themselves: the response's headers fit in 64 bytes, and
  // the body before the oversized section is still delivered.
  EXPECT_EQ(got.bytes, "hi");
  ASSERT_TRUE(got.err);
  // Matches the whole message, so it also shows that the error reaches the reader as
  // decodeTrailers made it, with no prefix added.
  EXPECT_THAT(got.err->Message(),
              ::testing::MatchesRegex("HEADERS frame too large: [0-9]+ bytes \\(max: 64\\)"));
}

TEST_F(RequestStreamTest, DatagramsCarryTheQuarterStreamID) {
  ASSERT_NO_FATAL_FAILURE(Send(Get()));
  const base::Bytes payload = {'h', 'i'};
  ASSERT_TRUE(str_->SendDatagram(payload));
  auto got = pair_.server->ReceiveDatagram(WatchdogContext());
  ASSERT_TRUE(got) << got.error();
  base::Bytes want;
  // IDs of streams that a client opens in both directions are multiples of four, so the division
  // loses nothing: stream 8 is sent as 2. The raw server connection doesn't strip this prefix, so
  // it is part of the expected bytes.
  quicvarint::Append(want, static_cast<uint64_t>(str_->StreamID().value) / 4);
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(*got, want);
}

TEST(Http3StreamTest, ServerDropsRequestTrailers) {
  QUICPair pair;
  ASSERT_TRUE(pair.client && pair.server);
  auto client = pair.client->OpenStreamSync(WatchdogContext());
  ASSERT_TRUE(client) << client.error();
  // The sequence is DATA "ab", HEADERS, an empty DATA frame, then DATA "cd".
  base::Bytes frames = dataFrameOf("ab");
  for (const base::Bytes& f :
       {headersFrameOf({{"x-sum", "1"}}), dataFrameOf(""), dataFrameOf("cd")}) {
    frames.insert(frames.end(), f.begin(), f.end());
  }
  ASSERT_FALSE((*client)->Write(frames).err);
  ASSERT_TRUE((*client)->Close());
  auto accepted = pair.server->AcceptStream(WatchdogContext());
  ASSERT_TRUE(accepted) << accepted.error();
  // Built without a trailer callback, unlike a client's request stream. The HEADERS frame is then
  // skipped and the DATA after it still counts as body, where the client reports an error.
  stream server(*accepted, std::make_shared<nullCloser>(), std::make_shared<datagrammer>(nullptr));
  readAll got = drain(server);
  EXPECT_EQ(got.bytes, "abcd");
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err->Is(base::kEOF)) << *got.err;
}

TEST(RequestStreamConnectionTest, UnexpectedFramesCloseTheConnection) {
  struct Case {
    const char* name;
    std::vector<base::Bytes> frames;
    bool readBody;
    const char* error;
    std::string reason;
  };
  base::Bytes settings;
  settingsFrame{}.Append(settings);
  base::Bytes goaway;
  goAwayFrame{.StreamID = 4}.Append(goaway);
  // In the last case the frame header 01 02 is valid and announces two bytes. Those two, ff ff,
  // start an integer that never ends, so it is the QPACK decoder that refuses them.
  const Case cases[] = {
      {"DATA first",
       {dataFrameOf("x")},
       false,
       "http3: expected first frame to be a HEADERS frame",
       "expected first frame to be a HEADERS frame"},
      {"SETTINGS in the body",
       {headersFrameOf({{":status", "200"}}), settings},
       true,
       "peer sent an unexpected frame: settingsFrame",
       ""},
      {"GOAWAY in the body",
       {headersFrameOf({{":status", "200"}}), goaway},
       true,
       "peer sent an unexpected frame: goAwayFrame",
       ""},
      {"undecodable section",
       {base::Bytes{0x01, 0x02, 0xff, 0xff}},
       false,
       "http3: failed to decode response headers: ",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each case, since the case ends with its connection closed.
    QUICPair pair;
    ASSERT_TRUE(pair.client && pair.server);
    auto conn =
        newConnection(pair.client->Context(), pair.client, false, protocol::Perspective::kClient);
    auto str = conn->openRequestStream(WatchdogContext(), std::make_shared<requestWriter>(),
                                       nullptr, false, 16384);
    ASSERT_TRUE(str) << str.error();
    Request req;
    req.Method = "GET";
    req.URL = *ParseRequestURI("https://a/");
    ASSERT_TRUE((*str)->SendRequestHeader(req));
    auto peer = pair.server->AcceptStream(WatchdogContext());
    ASSERT_TRUE(peer) << peer.error();
    base::Bytes all;
    for (const base::Bytes& f : c.frames) all.insert(all.end(), f.begin(), f.end());
    // The peer leaves its side open, so the error must come from the frames themselves and not
    // from the end of the stream.
    ASSERT_FALSE((*peer)->Write(all).err);
    std::optional<base::Error> err;
    auto rsp = (*str)->ReadResponse();
    // Frames after the response's headers are parsed only as the body is read, so in these cases
    // ReadResponse succeeds and the drain meets the error.
    if (c.readBody) {
      ASSERT_TRUE(rsp) << rsp.error();
      err = drain(**str).err;
    } else {
      ASSERT_FALSE(rsp.has_value());
      err = rsp.error();
    }
    ASSERT_TRUE(err);
    EXPECT_THAT(err->Message(), ::testing::StartsWith(c.error));
    // Only a section that can't be decoded is reported as a general protocol error. The other
    // cases are about a frame in the wrong place.
    const ErrCode want = std::string_view(c.name) == "undecodable section"
                             ? ErrCode::kGeneralProtocolError
                             : ErrCode::kFrameUnexpected;
    // Checked from the peer's end, which shows that the code and reason were really sent and not
    // just returned to the local caller.
    auto closed = awaitApplicationClose(*pair.server);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->first, code(want));
    EXPECT_EQ(closed->second, c.reason);
  }
}

}  // namespace
}  // namespace quic::http3
