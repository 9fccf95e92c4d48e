// The HTTP/3 client connection over a loopback QUIC pair whose server side is a scripted peer: it
// sends the SETTINGS a test asks for, reads our requests from the raw streams and answers with
// raw frames.
#include "quic/http3/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/eventually.h"
#include "base/testing/process_counts.h"
#include "quic/http3/stream_io.h"
#include "quic/http3/testing/byte_source.h"
#include "quic/http3/testing/quic_pair.h"
#include "quic/http3/testing/scripted_frames.h"
#include "quic/stream_errors.h"

namespace quic::http3 {
namespace {

using testing::awaitApplicationClose;
using testing::dataFrameOf;
using testing::Fields;
using testing::headersFrameOf;
using testing::kWatchdog;
using testing::openUniWith;
using testing::QUICPair;
using testing::readDataFrames;
using testing::readHeaderFields;
using testing::recordingConn;
using testing::WatchdogContext;

constexpr uint64_t code(ErrCode c) { return static_cast<uint64_t>(c); }

// Gives the first match. A missing field and an empty value both come back as "", so a comparison
// with a non-empty value simply fails when the field was never sent.
std::string fieldValue(const Fields& fields, std::string_view name) {
  for (const HeaderField& f : fields) {
    if (f.Name == name) return f.Value;
  }
  return "";
}

// A request body handing out its chunks, then failing with `err` or ending.
class chunkedBody final : public ReadCloser {
 public:
  chunkedBody(std::vector<std::string> chunks, std::optional<base::Error> err)
      : chunks_(std::move(chunks)), err_(std::move(err)) {}
  // A read never spans two chunks. With a 12-byte chunk and a 10-byte buffer the first call hands
  // out 10 bytes and leaves offset_ at 10; the second hands out the last 2 and steps to the next
  // chunk. The error or EOF comes alone, with n = 0, on the call after the last chunk, and is
  // repeated on every later call.
  IOResult Read(std::span<uint8_t> p) override {
    if (next_ == chunks_.size()) return IOResult{.n = 0, .err = err_.value_or(base::kEOF)};
    std::string& c = chunks_[next_];
    const size_t n = std::min(p.size(), c.size() - offset_);
    std::copy_n(c.data() + offset_, n, p.data());
    offset_ += n;
    if (offset_ == c.size()) {
      ++next_;
      offset_ = 0;
    }
    return IOResult{.n = n, .err = std::nullopt};
  }
  base::Result<void> Close() override {
    ++closes;
    return {};
  }
  // Atomic because the client closes the body from its own task while the test thread reads the
  // count.
  std::atomic<int> closes{0};

 private:
  std::vector<std::string> chunks_;
  std::optional<base::Error> err_;
  size_t next_ = 0;
  size_t offset_ = 0;
};

// Joins a real client connection to a server played by the test. A typical exchange calls Start
// once, then Begin, Accept, Answer and Finish in that order; ServerSettings comes in between where
// a test needs it. The helpers that use ASSERT only leave themselves on failure, so callers wrap
// them in ASSERT_NO_FATAL_FAILURE where going on would use a null stream.
class ClientConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running on a pair that was not set up.
    ASSERT_TRUE(pair_.client && pair_.server);
    clientQuic_ = std::make_shared<recordingConn>(pair_.client);
  }

  // Must come before anything that uses client_. The datagram flag and the extra setting passed
  // here are what AnnouncesItsSettingsOnAControlStream expects to find on the server side.
  void Start(streamHijacker hijacker = nullptr) {
    client_ = newClientConn(clientQuic_, true, {{0x2b603742, 1}}, std::move(hijacker));
  }

  // The server's control stream with `settings`.
  void ServerSettings(const settingsFrame& settings) {
    // The leading byte is the stream type, which the receiver reads before it parses the first
    // frame; the SETTINGS frame has to follow it directly.
    base::Bytes control = {0x00};
    settings.Append(control);
    serverControl_ = openUniWith(*pair_.server, control);
    ASSERT_NE(serverControl_, nullptr);
    // Without this wait a test could go on before the client has handled the frame, and a request
    // that depends on the settings would race with them.
    ASSERT_TRUE(client_->ReceivedSettings().WaitFor(kWatchdog));
  }

  Request Get(std::string_view url = "https://localhost/") {
    return testing::requestFor("GET", url);
  }

  // The protocol "HTTP/1.1" makes a plain CONNECT, whose URL is cut down to a host and port. With
  // another protocol, such as "webtransport", the URL keeps its scheme and its path /session, as
  // an extended CONNECT needs.
  Request Connect(std::string protocol) {
    Request req = Get("https://localhost/session");
    req.Method = "CONNECT";
    req.Proto = std::move(protocol);
    if (req.Proto == "HTTP/1.1") {
      req.URL = URL();
      req.URL.Host = "localhost:443";
    }
    return req;
  }

  // RoundTrip on a task of its own, so that the test can play the server meanwhile.
  void Begin(Request req) {
    // The task writes result_ without a lock, so the test must not look at result_ before Finish
    // has waited for the task.
    exchange_ = std::make_unique<base::Task>(
        [this, req = std::move(req)](const base::Context&) { result_ = client_->RoundTrip(req); });
  }
  // Returns a reference to result_, which the next Begin overwrites: look at it before starting
  // another exchange. The wait uses EXPECT because ASSERT can only be used in a function returning
  // void.
  base::Result<std::shared_ptr<Response>>& Finish() {
    EXPECT_TRUE(exchange_->WaitFor(kWatchdog));
    exchange_.reset();
    return result_;
  }

  // The server takes the next request stream and its fields.
  void Accept() {
    auto accepted = pair_.server->AcceptStream(WatchdogContext());
    ASSERT_TRUE(accepted) << accepted.error();
    peer_ = *accepted;
    auto fields = readHeaderFields(*peer_);
    ASSERT_TRUE(fields) << fields.error();
    fields_ = *fields;
  }

  // Joins the frames into one write, so the client may find several of them, such as a run of 1xx
  // responses, waiting at once. The close then ends the server's side of the stream, and with it
  // the response.
  void Answer(const std::vector<base::Bytes>& frames) {
    base::Bytes all;
    for (const base::Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
    IOResult put = peer_->Write(all);
    ASSERT_FALSE(put.err) << *put.err;
    ASSERT_TRUE(peer_->Close());
  }

  void ExpectStopSending(ErrCode c) { testing::expectStopSending(*peer_, code(c)); }

  // Members are destroyed in reverse order, so the fixture lets go of client_ before the recording
  // connection and the pair it runs over.
  QUICPair pair_;
  std::shared_ptr<recordingConn> clientQuic_;
  std::shared_ptr<ClientConn> client_;
  std::shared_ptr<SendStream> serverControl_;
  std::shared_ptr<Stream> peer_;
  Fields fields_;
  std::unique_ptr<base::Task> exchange_;
  // Starts as an error so that an exchange that never ran cannot pass for a response.
  base::Result<std::shared_ptr<Response>> result_ = std::unexpected(base::Error("not run"));
};

TEST_F(ClientConnTest, AnnouncesItsSettingsOnAControlStream) {
  Start();
  // Here the server is the real connection class instead of a script, so the client's bytes are
  // checked by the parser that would read them in use.
  auto server =
      newConnection(pair_.server->Context(), pair_.server, true, protocol::Perspective::kServer);
  // Declared after server, so it is destroyed first, while the object its lambda refers to still
  // exists.
  base::Task uni([&](const base::Context& ctx) { server->handleUnidirectionalStreams(ctx); });
  ASSERT_TRUE(server->ReceivedSettings().WaitFor(kWatchdog));
  EXPECT_TRUE(server->Settings()->EnableDatagrams);
  EXPECT_FALSE(server->Settings()->EnableExtendedConnect);
  EXPECT_EQ(server->Settings()->Other, (std::map<uint64_t, uint64_t>{{0x2b603742, 1}}));
  // One stream means the control stream alone: no QPACK encoder or decoder stream has been
  // accepted beside it.
  EXPECT_EQ(pair_.server->acceptedUniStreams(), 1);
  EXPECT_TRUE(pair_.server->closes().empty());
  EXPECT_FALSE(client_->Context().IsDone());
}

TEST_F(ClientConnTest, ExtendedConnectNeedsTheServersSetting) {
  Start();
  ASSERT_NO_FATAL_FAILURE(ServerSettings(settingsFrame{.ExtendedConnect = false}));
  // Called on the test thread without Begin: the settings are already in, so the refusal needs
  // nothing from the server.
  auto refused = client_->RoundTrip(Connect("webtransport"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "http3: server didn't enable Extended CONNECT");
  // No stream was opened for it: the next request gets the first stream.
  Begin(Get());
  ASSERT_NO_FATAL_FAILURE(Accept());
  // Client-initiated bidirectional streams are numbered 0, 4, 8 and so on. Had the refused request
  // opened a stream, this one would be 4.
  EXPECT_EQ(peer_->StreamID().value, 0);
  Answer({headersFrameOf({{":status", "200"}})});
  EXPECT_TRUE(Finish());
}

// The server never sends SETTINGS in this test, so a client that waited for them would hang until
// the watchdog.
TEST_F(ClientConnTest, PlainConnectDoesNotWaitForSettings) {
  Start();
  Begin(Connect("HTTP/1.1"));
  ASSERT_NO_FATAL_FAILURE(Accept());
  EXPECT_EQ(fieldValue(fields_, ":method"), "CONNECT");
  // Proves that the request went out before any SETTINGS, and not after some that happened to
  // arrive early.
  EXPECT_FALSE(client_->ReceivedSettings().IsFired());
  Answer({headersFrameOf({{":status", "200"}})});
  auto& rsp = Finish();
  ASSERT_TRUE(rsp) << rsp.error();
  EXPECT_EQ((*rsp)->StatusCode, 200);
}

TEST_F(ClientConnTest, ExtendedConnectCarriesItsProtocol) {
  Start();
  // Started before the SETTINGS are sent, the reverse of the refused case above, so the request
  // has to wait and then go through.
  Begin(Connect("webtransport"));
  // The request waits for the SETTINGS that enable it.
  ASSERT_NO_FATAL_FAILURE(ServerSettings(settingsFrame{.ExtendedConnect = true}));
  ASSERT_NO_FATAL_FAILURE(Accept());
  EXPECT_EQ(fieldValue(fields_, ":protocol"), "webtransport");
  EXPECT_EQ(fieldValue(fields_, ":path"), "/session");
  Answer({headersFrameOf({{":status", "200"}})});
  auto& rsp = Finish();
  ASSERT_TRUE(rsp) << rsp.error();
  EXPECT_EQ((*rsp)->StatusCode, 200);
  // The response must lead back to the request it answers, with the protocol still readable there.
  ASSERT_NE((*rsp)->Request, nullptr);
  EXPECT_EQ((*rsp)->Request->Proto, "webtransport");
  ASSERT_TRUE((*rsp)->TLS);
}

// Five informational responses are let through and the sixth fails the request. In "six 100" both
// hooks run five times, the sixth 100 gives the error without calling either, and the 200 behind
// it is not reached. A 101 counts as the final response, so it calls no hook and the 200 after it
// is not returned.
TEST_F(ClientConnTest, InformationalResponses) {
  struct Case {
    const char* name;
    std::vector<const char*> statuses;  // in the order sent
    int wantStatus;                     // 0: the request fails
    // Calls of Got1xxResponse. A 100 counts here and in want100; a 103 counts only here.
    int want1xx;
    int want100;
  };
  const Case cases[] = {
      {"five 103 then 200", {"103", "103", "103", "103", "103", "200"}, 200, 5, 0},
      {"six 100", {"100", "100", "100", "100", "100", "100", "200"}, 0, 5, 5},
      {"101 ends the loop", {"101", "200"}, 101, 0, 0},
  };
  // All cases share one connection, so the request that fails in the second case must leave it
  // usable for the third.
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Atomic because the hooks run while RoundTrip is on its own task.
    std::atomic<int> got1xx{0};
    std::atomic<int> got100{0};
    auto trace = std::make_shared<ClientTrace>();
    trace->Got1xxResponse = [&](int code, const Header& h) -> base::Result<void> {
      // The link field shows that the hook gets the fields of the informational response itself.
      EXPECT_EQ(h.Get("Link"), "</a.css>") << code;
      ++got1xx;
      return {};
    };
    trace->Got100Continue = [&] { ++got100; };
    Request req = Get();
    req.Context = WithClientTrace(req.Context, trace);
    Begin(req);
    ASSERT_NO_FATAL_FAILURE(Accept());
    std::vector<base::Bytes> frames;
    for (const char* s : c.statuses)
      frames.push_back(headersFrameOf({{":status", s}, {"link", "</a.css>"}}));
    Answer(frames);
    auto& rsp = Finish();
    if (c.wantStatus == 0) {
      ASSERT_FALSE(rsp);
      EXPECT_EQ(rsp.error().Message(), "http: too many 1xx informational responses");
    } else {
      ASSERT_TRUE(rsp) << rsp.error();
      EXPECT_EQ((*rsp)->StatusCode, c.wantStatus);
    }
    EXPECT_EQ(got1xx.load(), c.want1xx);
    EXPECT_EQ(got100.load(), c.want100);
  }
}

TEST_F(ClientConnTest, CancelledRequestIsResetAndStopped) {
  Start();
  auto [ctx, cancel] = base::WithCancel(WatchdogContext());
  Request req = Get();
  req.Context = ctx;
  Begin(req);
  // Cancelling only after the server has the request makes sure there is a stream to stop. An
  // earlier cancel could end the request before one was opened.
  ASSERT_NO_FATAL_FAILURE(Accept());
  cancel(std::nullopt);
  // The request had no body, so its send side may have ended before the reset: only the
  // stop-sending is sure to arrive.
  ExpectStopSending(ErrCode::kRequestCanceled);
  auto& rsp = Finish();
  ASSERT_FALSE(rsp);
  // The caller gets the context's own error, not the stream error that the cancel causes
  // underneath.
  EXPECT_TRUE(rsp.error().Is(base::kCanceled)) << rsp.error();
}

// The body keeps the send side open, so unlike in the test above the reset must reach the server
// as well as the stop-sending.
TEST_F(ClientConnTest, CancelledRequestWithABodyIsReset) {
  Start();
  auto [ctx, cancel] = base::WithCancel(WatchdogContext());
  Request req = Get();
  req.Method = "POST";
  req.Context = ctx;
  // The length is unknown, so the client cannot finish the send side by counting bytes; only the
  // body's EOF or a reset ends it.
  req.ContentLength = -1;
  // A body whose end never comes: its read blocks until the test lets it go.
  base::Event release;
  class blockingBody final : public ReadCloser {
   public:
    explicit blockingBody(base::Event& release) : release_(release) {}
    // The first call gives one byte and the next one blocks, which leaves the sender stuck inside
    // Read when the cancel comes. The watchdog bounds the wait if the test gives up before it
    // fires the event.
    IOResult Read(std::span<uint8_t> p) override {
      if (!sent_) {
        sent_ = true;
        p[0] = 'a';
        return IOResult{.n = 1, .err = std::nullopt};
      }
      (void)release_.WaitFor(kWatchdog);
      return IOResult{.n = 0, .err = base::kEOF};
    }
    base::Result<void> Close() override { return {}; }

   private:
    base::Event& release_;
    bool sent_ = false;
  };
  req.Body = std::make_shared<blockingBody>(release);
  Begin(req);
  ASSERT_NO_FATAL_FAILURE(Accept());
  cancel(std::nullopt);
  // Reads until the stream fails. The single 'a' may or may not get through before the reset, so
  // only the error is checked.
  testing::readBody body = readDataFrames(*peer_);
  ASSERT_TRUE(body.err);
  const auto* reset = body.err->As<StreamError>();
  ASSERT_NE(reset, nullptr) << *body.err;
  EXPECT_EQ(reset->ErrorCode, code(ErrCode::kRequestCanceled));
  ExpectStopSending(ErrCode::kRequestCanceled);
  // Read is still blocked at this point: RoundTrip has to return on the cancel without waiting for
  // the body.
  auto& rsp = Finish();
  ASSERT_FALSE(rsp);
  EXPECT_TRUE(rsp.error().Is(base::kCanceled)) << rsp.error();
  // Must come before the client is dropped. Otherwise joining the body task would wait in Read
  // until the watchdog ran out.
  release.Fire();
  client_.reset();  // joins the body task, which reads `release`
}

// Each body is checked three times: as the bytes the client wrote, as the bytes the server
// received, and through the WroteRequest hook. With a length of 10 and a 12-byte body,
// "0123456789" is sent, the stream is reset, and the hook's error names both lengths.
TEST_F(ClientConnTest, RequestBodies) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::optional<base::Error> bodyErr;
    // -1 stands for an unknown length.
    int64_t contentLength;
    std::string wantSent;
    bool wantReset;            // else the body ends cleanly
    const char* wantWriteErr;  // nullptr: none
  };
  const std::string mib(size_t{1} << 20, 'm');
  std::string varied;
  // The repeating alphabet ties a byte to its position, so lost or swapped pieces show up where a
  // run of one letter would hide them. Split at 5000, the second chunk starts with 'i', since 5000
  // % 26 is 8.
  for (int i = 0; i < 100000; ++i) varied += static_cast<char>('a' + i % 26);
  const Case cases[] = {
      {"longer than announced",
       {"0123456789ab"},
       std::nullopt,
       10,
       "0123456789",
       true,
       "http: ContentLength=10 with Body length 12"},
      {"unknown length", {mib}, std::nullopt, -1, mib, false, nullptr},
      {"in many reads",
       {varied.substr(0, 5000), varied.substr(5000)},
       std::nullopt,
       static_cast<int64_t>(varied.size()),
       varied,
       false,
       nullptr},
      {"failing mid-way", {"abc"}, base::Error("disk gone"), -1, "abc", true, "disk gone"},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    // The outer optional tells whether the hook has run, the inner one holds the error it was
    // given. Assigning an empty error still fills the outer one, so "not called" and "written
    // without error" stay apart.
    std::optional<std::optional<base::Error>> wrote;
    auto trace = std::make_shared<ClientTrace>();
    trace->WroteRequest = [&](const std::optional<base::Error>& err) {
      std::lock_guard lock(mu);
      wrote = err;
    };
    auto body = std::make_shared<chunkedBody>(c.chunks, c.bodyErr);
    Request req = Get();
    req.Method = "POST";
    req.Context = WithClientTrace(req.Context, trace);
    req.Body = body;
    req.ContentLength = c.contentLength;
    Begin(req);
    // A reset may overtake even the request's HEADERS: the stream is read as it comes.
    auto accepted = pair_.server->AcceptStream(WatchdogContext());
    ASSERT_TRUE(accepted) << accepted.error();
    peer_ = *accepted;
    testing::readBody got = readDataFrames(*peer_);
    // What was sent is what the stream was given.
    testing::ByteSource sent(clientQuic_->opened().back()->written());
    testing::readBody onWire = readDataFrames(sent);
    EXPECT_FALSE(onWire.err) << *onWire.err;
    EXPECT_TRUE(onWire.bytes == c.wantSent) << onWire.bytes.size() << " bytes";
    // However large a chunk is, the body is cut into DATA frames no larger than the copy buffer.
    EXPECT_LE(onWire.largestFrame, kBodyCopyBufferSize);
    if (c.wantReset) {
      // After a reset the server may hold any prefix, even none: "", "0123" and "0123456789" would
      // all do for the first case.
      EXPECT_TRUE(c.wantSent.starts_with(got.bytes)) << got.bytes;
      ASSERT_TRUE(got.err);
      const auto* reset = got.err->As<StreamError>();
      ASSERT_NE(reset, nullptr) << *got.err;
      EXPECT_EQ(reset->ErrorCode, code(ErrCode::kRequestCanceled));
    } else {
      EXPECT_FALSE(got.err) << *got.err;
      EXPECT_TRUE(got.bytes == c.wantSent) << got.bytes.size() << " bytes";
    }
    // The server can answer even when the body was cut short, and RoundTrip then succeeds: a body
    // error is reported to the hook, not to the caller.
    Answer({headersFrameOf({{":status", "200"}})});
    auto& rsp = Finish();
    ASSERT_TRUE(rsp) << rsp.error();
    // The hook runs on the client's side and may come later than the response, so it is polled
    // for. The lock is taken inside the lambda and is free again before the one below.
    ASSERT_TRUE(base::testing::Eventually(
        [&] {
          std::lock_guard lock(mu);
          return wrote.has_value();
        },
        kWatchdog));
    std::lock_guard lock(mu);
    if (c.wantWriteErr == nullptr) {
      EXPECT_FALSE(*wrote) << **wrote;
    } else {
      ASSERT_TRUE(*wrote);
      EXPECT_EQ((*wrote)->Message(), c.wantWriteErr);
    }
    // Read without a further wait, so the body has to be closed before the hook runs, and exactly
    // once, also when it failed or was too long.
    EXPECT_EQ(body->closes.load(), 1);
  }
}

TEST_F(ClientConnTest, RequestTasksAreBoundedAndJoined) {
  // Taken after SetUp, so the threads of the QUIC pair are already in the count and only those of
  // the HTTP/3 client show up as a difference.
  const auto before = base::testing::ProcessCounts::Now();
  Start();
  // Responses whose bodies are never read keep their watchers; the body senders end.
  constexpr int kRequests = 8;
  std::vector<std::shared_ptr<Response>> responses;
  for (int i = 0; i < kRequests; ++i) {
    Request req = Get();
    req.Method = "POST";
    req.ContentLength = -1;
    req.Body = std::make_shared<chunkedBody>(std::vector<std::string>{"x"}, std::nullopt);
    Begin(req);
    auto accepted = pair_.server->AcceptStream(WatchdogContext());
    ASSERT_TRUE(accepted) << accepted.error();
    // The stream is not closed, so the response body stays unfinished and its watcher has to stay
    // with it.
    IOResult put = (*accepted)->Write(headersFrameOf({{":status", "200"}}));
    ASSERT_FALSE(put.err);
    auto& rsp = Finish();
    ASSERT_TRUE(rsp) << rsp.error();
    responses.push_back(*rsp);
  }
  // The uni-stream acceptor and a watcher per request; the control task has ended.
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return base::testing::ProcessCounts::Now().threads <= before.threads + 1 + kRequests; },
      kWatchdog))
      << base::testing::ProcessCounts::Now().threads - before.threads << " threads more";
  // The responses are still held here: closing the client must end their watchers even though
  // nobody read or dropped the bodies.
  client_.reset();
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return base::testing::ProcessCounts::Now().threads <= before.threads; }, kWatchdog))
      << base::testing::ProcessCounts::Now().threads - before.threads << " threads left";
}

// A limit of 1024 refuses a header value of 2000 bytes; a limit of 0 selects the default, which
// lets 20000 bytes through.
TEST_F(ClientConnTest, ResponseSectionLimit) {
  struct Case {
    int64_t limit;
    size_t valueSize;
    bool wantOK;
  };
  const Case cases[] = {
      {1024, 2000, false}, {0, 20000, true},  // the default: 10 MiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // The limit is fixed when the client is made, so each case builds a pair and a client of its
    // own.
    QUICPair pair;
    ASSERT_TRUE(pair.client && pair.server);
    auto client = newClientConn(pair.client, false, {}, nullptr, nullptr, c.limit);
    Request req = Get();
    base::Result<std::shared_ptr<Response>> rsp = std::unexpected(base::Error("not run"));
    {
      // Declared after rsp and in a block of its own, so the task is gone before rsp is read
      // below.
      base::Task exchange([&](const base::Context&) { rsp = client->RoundTrip(req); });
      auto accepted = pair.server->AcceptStream(WatchdogContext());
      ASSERT_TRUE(accepted) << accepted.error();
      ASSERT_TRUE(readHeaderFields(**accepted));
      IOResult put = (*accepted)->Write(
          headersFrameOf({{":status", "200"}, {"x-big", std::string(c.valueSize, 'v')}}));
      ASSERT_FALSE(put.err);
      ASSERT_TRUE(exchange.WaitFor(kWatchdog));
    }
    if (c.wantOK) {
      ASSERT_TRUE(rsp) << rsp.error();
      EXPECT_EQ((*rsp)->Header.Get("X-Big").size(), c.valueSize);
    } else {
      ASSERT_FALSE(rsp);
      EXPECT_NE(rsp.error().Message().find("HEADERS frame too large"), std::string::npos)
          << rsp.error();
      EXPECT_NE(rsp.error().Message().find("(max: 1024)"), std::string::npos) << rsp.error();
    }
  }
}

// With no hijacker the client does not accept the server's bidirectional streams at all, and it
// does not treat them as a connection error either.
TEST_F(ClientConnTest, ServerStreamsNeedAHijacker) {
  Start();
  auto str = pair_.server->OpenStream();
  ASSERT_TRUE(str) << str.error();
  IOResult put = (*str)->Write(base::Bytes{0x41, 0x00});
  ASSERT_FALSE(put.err);
  // A whole exchange after it: the stream has reached the client, which left it alone.
  Begin(Get());
  ASSERT_NO_FATAL_FAILURE(Accept());
  Answer({headersFrameOf({{":status", "204"}})});
  EXPECT_TRUE(Finish());
  EXPECT_EQ(clientQuic_->acceptedStreams(), 0);
  EXPECT_TRUE(clientQuic_->closes().empty());
}

TEST_F(ClientConnTest, HijackerTakesUnknownFrames) {
  struct offered {
    FrameType type;
    ConnectionTracingID tracing;
    std::string rest;
  };
  base::Event done;
  std::optional<offered> got;
  Start([&](FrameType type, ConnectionTracingID tracing, std::shared_ptr<Stream> s,
            std::optional<base::Error> err) -> base::Result<bool> {
    EXPECT_FALSE(err);
    std::vector<uint8_t> buf(5);
    streamSource source(*s);
    EXPECT_TRUE(readFull(source, buf));
    // Stored before the event fires and read by the test only after waiting for it, so got needs
    // no lock.
    got = offered{type, tracing, std::string(buf.begin(), buf.end())};
    done.Fire();
    // Returning true takes the stream over; the client must then leave it alone and keep the
    // connection open.
    return true;
  });
  auto str = pair_.server->OpenStream();
  ASSERT_TRUE(str) << str.error();
  // The frame type as a two-byte varint: the top bits 01 of the first byte give the length, and
  // the remaining 14 bits hold 0x41. One byte would not do, as it ends at 63 and 0x41 is 65.
  base::Bytes b = {0x40, 0x41};
  b.insert(b.end(), {'h', 'e', 'l', 'l', 'o'});
  IOResult put = (*str)->Write(b);
  ASSERT_FALSE(put.err);
  ASSERT_TRUE(done.WaitFor(kWatchdog));
  EXPECT_EQ(got->type, 0x41u);
  // The hijacker must be given the ID from the QUIC connection's context, so that its logs can be
  // matched with those of the transport.
  const ConnectionTracingID* tracing = pair_.client->Context().Value(ConnectionTracingKey);
  ASSERT_NE(tracing, nullptr);
  EXPECT_EQ(got->tracing, *tracing);
  EXPECT_EQ(got->rest, "hello");
  EXPECT_TRUE(clientQuic_->closes().empty());
  client_.reset();  // its hijacker refers to this test's locals
}

TEST_F(ClientConnTest, UnidirectionalHijackerGetsExtensionStreams) {
  base::Event done;
  std::atomic<uint64_t> offered{0};
  // Built directly because Start has no parameter for a hijacker of unidirectional streams.
  client_ = newClientConn(clientQuic_, false, {}, nullptr,
                          [&](StreamType type, ConnectionTracingID, std::shared_ptr<ReceiveStream>,
                              std::optional<base::Error> err) {
                            EXPECT_FALSE(err);
                            offered = type;
                            done.Fire();
                            return true;
                          });
  // A two-byte varint for type 0x54, then one byte of content, which the hijacker leaves unread.
  ASSERT_NE(openUniWith(*pair_.server, base::Bytes{0x40, 0x54, 'x'}), nullptr);
  ASSERT_TRUE(done.WaitFor(kWatchdog));
  EXPECT_EQ(offered.load(), 0x54u);
  client_.reset();  // its hijacker refers to this test's locals
}

TEST_F(ClientConnTest, HeadersOnAServerStreamCloseTheConnection) {
  // The hijacker is there so that the client accepts server streams. It declines what it is
  // offered, so the HEADERS frame is left to the client, which must close the connection.
  Start([](FrameType, ConnectionTracingID, std::shared_ptr<Stream>,
           std::optional<base::Error>) -> base::Result<bool> { return false; });
  auto str = pair_.server->OpenStream();
  ASSERT_TRUE(str) << str.error();
  IOResult put = (*str)->Write(headersFrameOf({{":status", "200"}}));
  ASSERT_FALSE(put.err);
  auto closed = awaitApplicationClose(*pair_.server);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->first, code(ErrCode::kFrameUnexpected));
  EXPECT_EQ(closed->second, "received HTTP/3 frame on bidirectional stream");
}

// Outside the fixture, since the failure has to be in place before the client exists.
TEST(ClientConnControlStreamTest, FailureClosesTheConnection) {
  struct Case {
    const char* name;
    bool atOpen;
  };
  for (const Case c : {Case{"open fails", true}, Case{"write fails", false}}) {
    SCOPED_TRACE(c.name);
    QUICPair pair;
    ASSERT_TRUE(pair.client && pair.server);
    auto quic = std::make_shared<recordingConn>(pair.client);
    // Must precede newClientConn, which sets the control stream going. Both cases use the same
    // error, raised either when the stream is opened or when it is written.
    quic->failUniStreams(base::Error("too many open streams"), c.atOpen);
    ::testing::internal::CaptureStderr();
    auto client = newClientConn(quic, false, {}, nullptr, nullptr, 0, false,
                                utils::Logger(utils::LogLevel::kDebug));
    auto closed = awaitApplicationClose(*pair.server);
    // Dropping the client before the captured output is collected lets its tasks finish logging.
    client.reset();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->first, code(ErrCode::kInternalError));
    // The peer learns only the code; the local cause goes to the log.
    EXPECT_EQ(closed->second, "");
    EXPECT_NE(log.find("Setting up connection failed error=too many open streams"),
              std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace quic::http3
