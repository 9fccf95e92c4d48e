// HTTP/3 connections against an independent HTTP/3 peer, Debian's ngtcp2 example server and
// client (HTTP/3 through their own library), run as black boxes on loopback. Each side of ours
// writes its control stream, takes the peer's control and QPACK streams, and the peer's log must
// show no HTTP/3 error.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "base/task.h"
#include "base/testing/command.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "quic/http3/client.h"
#include "quic/http3/conn.h"
#include "quic/http3/request_stream.h"
#include "quic/http3/request_writer.h"
#include "quic/http3/testing/quic_pair.h"
#include "quic/internal/handshake/testing/tls_test_config.h"
#include "quic/transport.h"
#include "quic/udp_socket.h"

namespace quic::http3 {
namespace {

using testing::kWatchdog;
using testing::openUniWith;
using testing::recordingConn;
using testing::WatchdogContext;

// QPACK_MAX_TABLE_CAPACITY and QPACK_BLOCKED_STREAMS: settings we do not interpret.
constexpr uint64_t kQPACKMaxTableCapacity = 0x1;
constexpr uint64_t kQPACKBlockedStreams = 0x7;

// A peer program with its output drained on a task, so that a verbose peer never stalls on a
// full pipe.
class peerProcess {
 public:
  explicit peerProcess(const std::vector<std::string>& argv) {
    auto child =
        base::testing::SpawnWithOutput(argv, base::testing::CapturedOutput::kStdoutAndStderr);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_ = std::move(*child);
    reader_ = std::make_unique<base::Task>([this](const base::Context&) {
      const base::Time deadline = base::RealClock().Now() + 2 * kWatchdog;
      for (;;) {
        std::string got;
        auto more = base::testing::ReadOutput(child_.output.get(), deadline, got);
        {
          std::lock_guard lock(mu_);
          output_ += got;
        }
        if (!more || !*more) return;
      }
    });
  }

  // True once the peer wrote a line holding every one of `parts`.
  [[nodiscard]] bool awaitLine(const std::vector<std::string>& parts) {
    return base::testing::Eventually(
        [&] {
          std::lock_guard lock(mu_);
          std::istringstream lines(output_);
          for (std::string line; std::getline(lines, line);) {
            bool all = true;
            for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
            if (all) return true;
          }
          return false;
        },
        kWatchdog);
  }

  // Stops the peer and returns everything it wrote.
  std::string Stop() {
    if (child_.pid > 0) {
      ::kill(child_.pid, SIGTERM);
      base::testing::WaitForExit(child_.pid);
      child_.pid = -1;
    }
    reader_.reset();
    std::lock_guard lock(mu_);
    return output_;
  }

  ~peerProcess() {
    if (child_.pid > 0) {
      ::kill(child_.pid, SIGKILL);
      base::testing::WaitForExit(child_.pid);
    }
  }

 private:
  base::testing::OutputChild child_;
  std::mutex mu_;
  std::string output_;
  std::unique_ptr<base::Task> reader_;
};

// The lines of the peer's log that tell of an HTTP/3 or QPACK failure: a failed library call, or
// a connection close it sent with a code other than H3_NO_ERROR.
std::vector<std::string> http3Errors(const std::string& log) {
  std::vector<std::string> errors;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const bool failed_call = line.find("nghttp3_") != std::string::npos ||
                             line.find("ERR_H3") != std::string::npos ||
                             line.find("ERR_QPACK") != std::string::npos;
    const bool bad_close = line.find("frm tx") != std::string::npos &&
                           line.find("CONNECTION_CLOSE") != std::string::npos &&
                           line.find("(0x100)") == std::string::npos;
    if (failed_call || bad_close) errors.push_back(line);
  }
  return errors;
}

uint16_t freeUDPPort() {
  auto probe = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
  EXPECT_TRUE(probe) << probe.error();
  return probe ? (*probe)->LocalAddr().Port() : 0;
}

// Our side of an established connection: our control stream, the peer's SETTINGS and its three
// unidirectional streams, no connection error; then, once the peer has taken our control stream,
// a clean close, and the peer's log up to the moment it received that close.
std::string exchangeSettings(const std::shared_ptr<Connection>& quic,
                             protocol::Perspective perspective, peerProcess& peer) {
  auto conn = std::make_shared<recordingConn>(quic);
  auto h3 = newConnection(conn->Context(), conn, false, perspective);
  {
    base::Task uni([&](const base::Context& ctx) { h3->handleUnidirectionalStreams(ctx); });
    base::Bytes control = {0x00};
    settingsFrame{}.Append(control);
    auto ours = openUniWith(*conn, control);
    if (ours == nullptr) return "";

    EXPECT_TRUE(h3->ReceivedSettings().WaitFor(kWatchdog)) << "no SETTINGS from the peer";
    const Settings* settings = h3->Settings();
    if (settings == nullptr) return "";
    EXPECT_TRUE(settings->Other.contains(kQPACKMaxTableCapacity));
    EXPECT_TRUE(settings->Other.contains(kQPACKBlockedStreams));
    EXPECT_TRUE(
        base::testing::Eventually([&] { return conn->acceptedUniStreams() == 3; }, kWatchdog))
        << conn->acceptedUniStreams() << " streams";
    // The peer logs each frame before it acts on it: an HTTP/3 error about our control stream
    // comes after this line, and before the peer reads our close.
    EXPECT_TRUE(peer.awaitLine(
        {"frm rx", fmt::format("id={:#x} ", ours->StreamID().value), "offset=0", "uni=1"}))
        << "our control stream never reached the peer";
    EXPECT_TRUE(conn->closes().empty());
    EXPECT_FALSE(conn->Context().IsDone()) << conn->Context().Cause();
  }
  EXPECT_TRUE(h3->CloseWithError(ErrCode::kNoError, ""));
  EXPECT_TRUE(peer.awaitLine({"frm rx", "CONNECTION_CLOSE"})) << "the peer never saw our close";
  return peer.Stop();
}

// A key and a self-signed certificate for "localhost", as the peer server wants them: files.
std::pair<std::string, std::string> writeServerCertificate(const base::testing::TempDir& dir) {
  const std::string key = dir.Join("key.pem");
  const std::string cert = dir.Join("cert.pem");
  auto made = base::testing::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                                         "-out", cert, "-subj", "/CN=localhost", "-days", "1"});
  EXPECT_TRUE(made) << made.error();
  return {key, cert};
}

TEST(Http3InteropTest, OurClientWithTheIndependentServer) {
  if (base::testing::FindProgram("gtlsserver").empty()) GTEST_SKIP() << "ngtcp2-server missing";
  base::testing::TempDir dir;
  auto [key, cert] = writeServerCertificate(dir);
  const uint16_t port = freeUDPPort();
  // Line-buffered: the server writes its log through stdio and is stopped by a signal.
  peerProcess peer({"stdbuf", "-oL", "gtlsserver", "127.0.0.1", std::to_string(port), key, cert,
                    "-d", dir.Path()});

  auto socket = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
  ASSERT_TRUE(socket) << socket.error();
  Transport transport;
  transport.Conn = *socket;
  // The test configuration's credentials: without any the TLS layer offers no TLS 1.3.
  handshake::TLSConfig tls = handshake::testing::MakeTLSTestConfigs().client;
  tls.NextProtos = {"h3"};
  tls.InsecureSkipVerify = true;  // the peer's certificate was made a moment ago, for this test
  const Config conf;
  // Its Initial is sent again until the peer has started.
  auto conn =
      transport.Dial(WatchdogContext(), *base::Endpoint::FromIP("127.0.0.1", port), &tls, &conf);
  ASSERT_TRUE(conn) << conn.error();
  const std::string log = exchangeSettings(*conn, protocol::Perspective::kClient, peer);
  EXPECT_NE(log.find("Negotiated ALPN is h3"), std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(http3Errors(log), std::vector<std::string>{}) << log.substr(0, 4000);
}

TEST(Http3InteropTest, OurServerWithTheIndependentClient) {
  if (base::testing::FindProgram("gtlsclient").empty()) GTEST_SKIP() << "ngtcp2-client missing";
  auto socket = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
  ASSERT_TRUE(socket) << socket.error();
  Transport transport;
  transport.Conn = *socket;
  auto tls = handshake::testing::MakeTLSTestConfigs();
  tls.server.NextProtos = {"h3"};
  const Config conf;
  auto listener = transport.Listen(&tls.server, &conf);
  ASSERT_TRUE(listener) << listener.error();

  // No request: the client opens its control and QPACK streams and waits.
  peerProcess peer({"gtlsclient", "127.0.0.1", std::to_string((*socket)->LocalAddr().Port())});
  auto conn = (*listener)->Accept(WatchdogContext());
  ASSERT_TRUE(conn) << conn.error();
  const std::string log = exchangeSettings(*conn, protocol::Perspective::kServer, peer);
  EXPECT_NE(log.find("Negotiated ALPN is h3"), std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(http3Errors(log), std::vector<std::string>{}) << log.substr(0, 4000);
}

struct fetched {
  std::shared_ptr<Response> response;
  std::string body;
};

// A response body up to its regular end.
std::string readWhole(ReadCloser& body) {
  std::string out;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    IOResult got = body.Read(buf);
    out.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got.n));
    if (got.err) {
      EXPECT_TRUE(got.err->Is(base::kEOF)) << *got.err;
      return out;
    }
  }
}

// Our client against the independent server's file service: each request goes out through the
// request writer, each response comes back through ReadResponse and the body.
class independentServer {
 public:
  explicit independentServer(std::vector<std::string> extraArgs = {}) {
    auto [key, cert] = writeServerCertificate(dir_);
    port_ = freeUDPPort();
    std::vector<std::string> argv = {
        "stdbuf", "-oL", "gtlsserver", "127.0.0.1", std::to_string(port_),
        key,      cert,  "-d",         dir_.Path()};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    peer_ = std::make_unique<peerProcess>(argv);
  }

  // A file of `size` random bytes in the server's document folder; its content.
  std::string addFile(const std::string& name, size_t size) {
    std::string content(size, '\0');
    base::SeededRandom(size).Fill(
        std::span(reinterpret_cast<uint8_t*>(content.data()), content.size()));
    std::ofstream(dir_.Join(name), std::ios::binary) << content;
    return content;
  }

  // A QUIC connection to the server; early: returned as soon as 0-RTT data may go out. Dials
  // after the first resume the session the first one stored.
  std::shared_ptr<Connection> Dial(bool early = false) {
    if (!transport_.Conn) {
      auto socket = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
      EXPECT_TRUE(socket) << socket.error();
      if (!socket) return nullptr;
      transport_.Conn = *socket;
      tls_ = handshake::testing::MakeTLSTestConfigs().client;
      tls_.NextProtos = {"h3"};
      tls_.InsecureSkipVerify = true;  // the peer's certificate was made a moment ago
      tls_.ServerName = "localhost";
      tls_.ClientSessionCache = sessions_;
    }
    const base::Endpoint addr = *base::Endpoint::FromIP("127.0.0.1", port_);
    if (early) {
      auto conn = transport_.DialEarly(WatchdogContext(), addr, &tls_, &conf_);
      EXPECT_TRUE(conn) << conn.error();
      return conn ? std::shared_ptr<Connection>(*conn) : nullptr;
    }
    auto conn = transport_.Dial(WatchdogContext(), addr, &tls_, &conf_);
    EXPECT_TRUE(conn) << conn.error();
    return conn ? *conn : nullptr;
  }

  [[nodiscard]] bool HasSession() const { return sessions_->Get("localhost").has_value(); }

  // An HTTP/3 client connection over a new QUIC connection.
  std::shared_ptr<ClientConn> Client(bool early = false) {
    auto quic = Dial(early);
    if (!quic) return nullptr;
    auto client = newClientConn(quic, false);
    clients_.push_back(client);
    return client;
  }

  [[nodiscard]] std::string URLOf(const std::string& path) const {
    return fmt::format("https://localhost:{}{}", port_, path);
  }

  // Dials the server and starts HTTP/3 on the connection: our control stream, its streams.
  void Connect() {
    quic_ = Dial();
    ASSERT_NE(quic_, nullptr);
    h3_ = newConnection(quic_->Context(), quic_, false, protocol::Perspective::kClient);
    uni_ = std::make_unique<base::Task>(
        [this](const base::Context& ctx) { h3_->handleUnidirectionalStreams(ctx); });
    base::Bytes control = {0x00};
    settingsFrame{}.Append(control);
    control_ = openUniWith(*quic_, control);
    ASSERT_NE(control_, nullptr);
  }

  // One request for `path`; the response with its whole body.
  fetched Fetch(const std::string& method, const std::string& path) {
    fetched out;
    auto str = h3_->openRequestStream(WatchdogContext(), writer_, nullptr, false, 16384);
    EXPECT_TRUE(str) << str.error();
    if (!str) return out;
    Request req;
    req.Method = method;
    auto url = ParseRequestURI(fmt::format("https://localhost:{}{}", port_, path));
    EXPECT_TRUE(url) << url.error();
    if (url) req.URL = *url;
    EXPECT_TRUE((*str)->SendRequestHeader(req));
    EXPECT_TRUE((*str)->Close());
    auto rsp = (*str)->ReadResponse();
    EXPECT_TRUE(rsp) << rsp.error();
    if (!rsp) return out;
    out.response = *rsp;
    out.body = readWhole(*(*rsp)->Body);
    return out;
  }

  // Closes our connections and returns the peer's log, which must tell of no HTTP/3 error.
  std::string Finish() {
    if (h3_) {
      EXPECT_TRUE(h3_->CloseWithError(ErrCode::kNoError, ""));
    }
    uni_.reset();
    for (const auto& client : clients_) (void)client->CloseWithError(ErrCode::kNoError, "");
    clients_.clear();
    std::string log = peer_->Stop();
    EXPECT_EQ(http3Errors(log), std::vector<std::string>{}) << log.substr(0, 4000);
    return log;
  }

 private:
  base::testing::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<peerProcess> peer_;
  Transport transport_;
  handshake::TLSConfig tls_;
  const Config conf_;
  std::shared_ptr<Connection> quic_;
  std::shared_ptr<connection> h3_;
  std::unique_ptr<base::Task> uni_;
  std::shared_ptr<SendStream> control_;
  std::shared_ptr<requestWriter> writer_ = std::make_shared<requestWriter>();
  std::shared_ptr<handshake::ClientSessionCache> sessions_ =
      std::make_shared<handshake::ClientSessionCache>();
  std::vector<std::shared_ptr<ClientConn>> clients_;
};

// A whole request through the client connection: the response and its whole body.
fetched roundTrip(ClientConn& client, const std::string& method, const std::string& url) {
  fetched out;
  Request req;
  req.Method = method;
  auto u = ParseRequestURI(url);
  EXPECT_TRUE(u) << u.error();
  if (u) req.URL = *u;
  req.Context = WatchdogContext();
  auto rsp = client.RoundTrip(req);
  EXPECT_TRUE(rsp) << rsp.error();
  if (!rsp) return out;
  out.response = *rsp;
  out.body = readWhole(*(*rsp)->Body);
  (void)(*rsp)->Body->Close();
  return out;
}

// Either way of making a request: the request stream driven by hand, or a whole round trip.
using fetcher = std::function<fetched(const std::string& method, const std::string& path)>;
std::vector<std::pair<std::string, fetcher>> waysToFetch(
    independentServer& server, const std::shared_ptr<ClientConn>& client) {
  return {
      {"request stream", [&server](const std::string& method,
                                   const std::string& path) { return server.Fetch(method, path); }},
      {"round trip",
       [&server, client](const std::string& method, const std::string& path) {
         return roundTrip(*client, method, server.URLOf(path));
       }},
  };
}

TEST(Http3InteropTest, RequestsToTheIndependentServer) {
  if (base::testing::FindProgram("gtlsserver").empty()) GTEST_SKIP() << "ngtcp2-server missing";
  independentServer server;
  // The server answers an empty file with 404, but a path that is a number with that many
  // bytes of its own making: the empty body comes from there.
  struct Case {
    std::string path;
    std::string content;
  };
  const Case cases[] = {
      {"/0", ""},
      {"/small", server.addFile("small", 1024)},
      {"/large", server.addFile("large", size_t{10} << 20)},
  };
  ASSERT_NO_FATAL_FAILURE(server.Connect());
  auto client = server.Client();
  ASSERT_NE(client, nullptr);
  for (const auto& [way, fetch] : waysToFetch(server, client)) {
    SCOPED_TRACE(way);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      auto got = fetch("GET", c.path);
      ASSERT_TRUE(got.response);
      EXPECT_EQ(got.response->StatusCode, 200);
      EXPECT_EQ(got.response->ContentLength, static_cast<int64_t>(c.content.size()));
      EXPECT_TRUE(got.body == c.content) << got.body.size() << " bytes, not " << c.content.size();
    }
    auto head = fetch("HEAD", "/small");
    ASSERT_TRUE(head.response);
    EXPECT_EQ(head.response->StatusCode, 200);
    EXPECT_EQ(head.body, "");
  }
  server.Finish();
}

TEST(Http3InteropTest, TrailersFromTheIndependentServer) {
  if (base::testing::FindProgram("gtlsserver").empty()) GTEST_SKIP() << "ngtcp2-server missing";
  independentServer server({"--send-trailers"});
  const std::string content = server.addFile("f", 1000);
  ASSERT_NO_FATAL_FAILURE(server.Connect());
  auto client = server.Client();
  ASSERT_NE(client, nullptr);
  for (const auto& [way, fetch] : waysToFetch(server, client)) {
    SCOPED_TRACE(way);
    auto got = fetch("GET", "/f");
    ASSERT_TRUE(got.response);
    EXPECT_EQ(got.response->StatusCode, 200);
    EXPECT_TRUE(got.body == content);
    EXPECT_FALSE(got.response->Trailer.empty()) << "no trailers";
    for (const auto& [name, values] : got.response->Trailer) {
      EXPECT_FALSE(values.empty()) << name << " announced but never sent";
    }
  }
  server.Finish();
}

TEST(Http3InteropTest, SettingsAndExtendedConnectOfTheIndependentServer) {
  if (base::testing::FindProgram("gtlsserver").empty()) GTEST_SKIP() << "ngtcp2-server missing";
  independentServer server;
  auto client = server.Client();
  ASSERT_NE(client, nullptr);
  // Its SETTINGS: the QPACK values among the others.
  ASSERT_TRUE(client->ReceivedSettings().WaitFor(kWatchdog));
  const Settings* settings = client->Settings();
  EXPECT_TRUE(settings->Other.contains(kQPACKMaxTableCapacity));
  EXPECT_TRUE(settings->Other.contains(kQPACKBlockedStreams));
  Request connect;
  connect.Method = "CONNECT";
  connect.Proto = "webtransport";
  connect.URL = *ParseRequestURI(server.URLOf("/session"));
  connect.Context = WatchdogContext();
  auto answered = client->RoundTrip(connect);
  if (settings->EnableExtendedConnect) {
    EXPECT_TRUE(answered) << answered.error();
  } else {
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().Message(), "http3: server didn't enable Extended CONNECT");
  }
  server.Finish();
}

TEST(Http3InteropTest, ParallelRoundTripsBeyondTheStreamLimit) {
  if (base::testing::FindProgram("gtlsserver").empty()) GTEST_SKIP() << "ngtcp2-server missing";
  independentServer server({"--max-streams-bidi=100"});
  const std::string content = server.addFile("f", 4000);
  auto client = server.Client();
  ASSERT_NE(client, nullptr);
  constexpr int kRequests = 200;
  std::atomic<int> whole{0};
  {
    std::vector<std::unique_ptr<base::Task>> requests;
    for (int i = 0; i < kRequests; ++i) {
      requests.push_back(std::make_unique<base::Task>([&](const base::Context&) {
        fetched got = roundTrip(*client, "GET", server.URLOf("/f"));
        if (got.response && got.response->StatusCode == 200 && got.body == content) ++whole;
      }));
    }
    for (auto& r : requests) EXPECT_TRUE(r->WaitFor(kWatchdog));
  }
  EXPECT_EQ(whole.load(), kRequests);
  server.Finish();
}

TEST(Http3InteropTest, ZeroRTTRequestToTheIndependentServer) {
  if (base::testing::FindProgram("gtlsserver").empty()) GTEST_SKIP() << "ngtcp2-server missing";
  independentServer server;
  const std::string content = server.addFile("f", 3000);
  {
    auto first = server.Client();
    ASSERT_NE(first, nullptr);
    fetched got = roundTrip(*first, "GET", server.URLOf("/f"));
    ASSERT_TRUE(got.response);
    // The ticket comes after the handshake, on its own schedule.
    ASSERT_TRUE(base::testing::Eventually([&] { return server.HasSession(); }, kWatchdog))
        << "no session ticket";
  }
  auto second = server.Client(/*early=*/true);
  ASSERT_NE(second, nullptr);
  fetched got = roundTrip(*second, std::string(kMethodGet0RTT), server.URLOf("/f"));
  ASSERT_TRUE(got.response);
  EXPECT_EQ(got.response->StatusCode, 200);
  EXPECT_TRUE(got.body == content);
  EXPECT_EQ(got.response->Request->Method, "GET");
  EXPECT_TRUE(second->ConnectionState().Used0RTT);
  server.Finish();
}

}  // namespace
}  // namespace quic::http3
