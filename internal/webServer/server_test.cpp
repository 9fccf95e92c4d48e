/*
 * Runs the web server on real loopback sockets and checks what a client sees: request limits,
 * keep-alive, timeouts, moved ports, the portal listener, the request log, TLS versions and
 * WebSocket origins. A shared fixture owns the router and the port-change channel, and the tests
 * start their servers from it as locals. Requests go out as raw text and the answers are parsed
 * again, so the wire format is under test too. Changes that server tasks carry out are awaited by
 * polling, while timeouts run on a manual clock that the test moves only after the server has
 * armed its timer.
 */
#include "internal/webServer/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "api/features/testing/recording_data_plane.h"
#include "api/middleware/auth_token.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/sync.h"
#include "base/testing/command.h"
#include "base/testing/eventually.h"
#include "base/testing/process_counts.h"
#include "base/testing/temp_dir.h"
#include "internal/logger/testing/scoped_capture.h"
#include "internal/util/ws_conn.h"
#include "internal/webServer/portal.h"
#include "internal/webServer/run.h"
#include "internal/webServer/testing/http_exchange.h"

namespace zerla::webServer {
namespace {

using testing::ClosedWithin;
using testing::Exchange;
using ::testing::HasSubstr;
using testing::ParseResponse;
using testing::RawResponse;
using testing::RequestText;

base::UniqueFd Connect(int port) { return testing::Connect("127.0.0.1", port); }

// The server keeps references to the engine and the channel, so both must outlive it. Being
// fixture members they do: a test's local servers are destroyed when its body ends, before the
// fixture is.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    engine_.Root().GET("/hello", [](RequestContext& rc) { rc.Text(200, "hello"); });
    engine_.Root().POST("/echo", [](RequestContext& rc) { rc.Text(200, rc.Req().body()); });
  }

  std::unique_ptr<Server> Start(std::string_view port, ServerOptions options = {}) {
    // A failed start is recorded as a test failure and yields null. The message is built only when
    // the expectation fails, so error() is not called on a successful result.
    auto server = Server::Start(engine_, port, changes_, std::move(options));
    EXPECT_TRUE(server.has_value()) << server.error().Message();
    return server ? std::move(*server) : nullptr;
  }
  std::string Get(int port, std::string_view path = "/hello") {
    return ParseResponse(Exchange(port, RequestText("GET", path))).body;
  }
  void ChangePort(std::string port) {
    // A completed push does not mean that the listener has moved, so tests poll Port() or make a
    // request afterwards. A failed assertion here leaves this helper, not the calling test.
    ASSERT_TRUE(changes_.Push(base::Background(), std::move(port)));
  }

  Engine engine_;
  base::Chan<std::string> changes_{0};
};

// Checks both sides of the body limit and that a refused request harms only its own connection:
// the last request is made on the same server after all the refusals.
TEST_F(ServerTest, BoundsAnswerAndClose) {
  auto server = Start("0");
  const int port = server->Port();
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body;
  };
  // The limit is inclusive: 2 << 20 is 2097152 bytes and gets 413, while 1 << 20 is exactly the
  // 1048576 of the error text and passes. The header of 9 << 10 is 9216 bytes of padding alone. A
  // null body means that only the status is compared.
  const Case cases[] = {
      {"a body of 2 MiB", RequestText("POST", "/echo", "", std::string(2 << 20, 'x')), 413,
       R"({"status":false,"err_message":"request body larger than 1048576 bytes"})"},
      {"a body of 1 MiB", RequestText("POST", "/echo", "", std::string(1 << 20, 'y')), 200,
       nullptr},
      {"a header of 9 KiB",
       RequestText("GET", "/hello", "X-Pad: " + std::string(9 << 10, 'p') + "\r\n"), 431, nullptr},
      {"no HTTP at all", "\x16\x03\x01 garbage\r\n\r\n", 400, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawResponse response = ParseResponse(Exchange(port, c.request));
    EXPECT_EQ(response.status, c.status);
    if (c.body) {
      EXPECT_EQ(response.body, c.body);
    }
  }
  EXPECT_EQ(Get(port), "hello") << "still serving";
}

TEST_F(ServerTest, KeepAliveRequestsFollowOneAnother) {
  auto server = Start("0");
  // A HEAD answer (here: no HEAD route, so 404) names the length but carries no body, so the
  // GET's answer is read whole.
  const std::string keep = "Host: 127.0.0.1\r\n";
  // All three requests are sent in one piece, so the server must keep what it has read beyond the
  // first request and answer in order on the same connection.
  const std::string raw = Exchange(server->Port(), "HEAD /hello HTTP/1.1\r\n" + keep + "\r\n" +
                                                       "GET /hello HTTP/1.1\r\n" + keep + "\r\n" +
                                                       RequestText("POST", "/echo", "", "body"));
  // The search starts at 1 to step over the status line at offset 0 and so finds where the next
  // answer begins. The same trick on the remainder separates the second answer from the third.
  const size_t second = raw.find("HTTP/1.1", 1);
  ASSERT_NE(second, std::string::npos) << raw;
  const RawResponse head = ParseResponse(raw.substr(0, second));
  EXPECT_EQ(head.status, 404);
  // The length is still announced although no body follows. If the body were sent, it would sit
  // between the two status lines, where the next check looks for its text.
  EXPECT_EQ(head.headers.at("content-length"), "18");
  EXPECT_EQ(raw.substr(0, second).find("page not found"), std::string::npos)
      << "no body after HEAD";
  const std::string rest = raw.substr(second);
  EXPECT_EQ(ParseResponse(rest).body, "hello");
  const size_t third = rest.find("HTTP/1.1", 1);
  ASSERT_NE(third, std::string::npos) << rest;
  EXPECT_EQ(ParseResponse(rest.substr(third)).body, "body");
}

TEST_F(ServerTest, AClientThatSendsNothingIsClosedAtTheRequestTimeout) {
  base::ManualClock clock;
  auto server = Start("0", {.clock = &clock});
  base::UniqueFd idle = Connect(server->Port());
  // The server must have armed its timeout before the clock moves. An advance made earlier would
  // not count towards the deadline, and the connection would still be open at the end.
  ASSERT_TRUE(clock.AwaitTimers(1, base::seconds(5)));
  // With the timeout of 10 s this goes to 9.999 s, where the connection must still be open; the
  // next millisecond reaches the deadline exactly. The 50 ms below are a wait for a closure that
  // should not come.
  clock.Advance(kRequestTimeout - base::milliseconds(1));
  EXPECT_FALSE(ClosedWithin(idle.get(), base::milliseconds(50)));
  clock.Advance(base::milliseconds(1));
  EXPECT_TRUE(ClosedWithin(idle.get(), base::seconds(5)));
  // Pins the constant itself, since the steps above are relative to it and would pass with another
  // value.
  EXPECT_EQ(kRequestTimeout, base::seconds(10));
}

TEST_F(ServerTest, ConnectionsBeyondTheBoundAreClosedAndCounted) {
  auto server = Start("0", {.max_connections = 1});
  // The first connection takes the only slot, so the second is the one turned away. The order of
  // these two lines decides which socket is expected to close.
  base::UniqueFd held = Connect(server->Port());
  base::UniqueFd refused = Connect(server->Port());
  EXPECT_TRUE(ClosedWithin(refused.get(), base::seconds(5)));
  // Read before the polling below, whose own attempts may be refused and raise the count while the
  // slot is still taken.
  EXPECT_EQ(server->RefusedConnections(), 1u);
  // The slot becomes free only once the server has noticed the closed socket, hence the retries.
  // An attempt that comes too early gets no "hello" and is simply repeated.
  held.reset();
  EXPECT_TRUE(base::testing::Eventually([&] { return Get(server->Port()) == "hello"; }));
}

// Walks one server through disabled, listening, two failed changes, a successful move and disabled
// again. The log counts show that each text was handled once.
TEST_F(ServerTest, PortChangesMoveTheListener) {
  logger::testing::ScopedCapture log;
  auto server = Start("none");
  EXPECT_EQ(server->Port(), 0);
  ChangePort("0");
  ASSERT_TRUE(base::testing::Eventually([&] { return server->Port() != 0; }));
  const int first = server->Port();
  EXPECT_EQ(Get(first), "hello") << "served without a restart";

  // The port this server holds is busy: the change fails and the old listener keeps serving.
  ChangePort(std::to_string(first));
  ChangePort("not-a-port");
  ChangePort("0");  // taken only after the two before were handled
  // The new listener is opened while the old one still holds its port, so the system cannot pick
  // the same number again and a different port proves the move.
  ASSERT_TRUE(base::testing::Eventually([&] { return server->Port() != first; }));
  EXPECT_EQ(log.Count({"Failed to start new listener: ", "address already in use", "run_http"}), 1)
      << log.Text();
  // Two failures: the busy port, which alone carries the "address already in use" counted above,
  // and the text that is no port.
  EXPECT_EQ(log.Count({"Failed to start new listener: "}), 2) << log.Text();
  // Four updates so far: "0", the busy port, "not-a-port" and "0" again. The failed ones count as
  // well, so the line is logged before the outcome is known.
  EXPECT_EQ(log.Count({"Updating HTTP server port to: "}), 4);
  EXPECT_EQ(Get(server->Port()), "hello");
  EXPECT_EQ(Exchange(first, RequestText("GET", "/hello")), "") << "the old listener is closed";

  ChangePort("none");
  ASSERT_TRUE(base::testing::Eventually([&] { return server->Port() == 0; }));
  EXPECT_EQ(log.Count({"HTTP server is disabled."}), 1);
}

TEST_F(ServerTest, ThePortalListenerFollowsTheTunnelAddress) {
  // The mutex, the address and the clock are declared before the server because its tasks use them
  // by reference; they must still exist while the server is being destroyed.
  base::ManualClock clock;
  base::Mutex mu;
  std::string tunnel;  // under mu
  auto portal = std::make_shared<Engine>();
  portal->Root().GET("/portal-only", [](RequestContext& rc) { rc.Text(200, "portal"); });
  // The callback runs on a server task while the test changes the address, so both sides take the
  // lock.
  auto server = Start("0", {.clock = &clock, .portal_engine = portal, .portal_address = [&] {
                              std::lock_guard lock(mu);
                              return tunnel;
                            }});
  ASSERT_TRUE(clock.AwaitTimers(1, base::seconds(5)));
  EXPECT_EQ(server->PortalPort(), 0) << "no tunnel address yet";
  {
    std::lock_guard lock(mu);
    tunnel = "127.0.0.2";  // any loopback address serves as the node's here
  }
  // Five seconds is the default portal_check, so this one step makes the next check due.
  clock.Advance(base::seconds(5));
  ASSERT_TRUE(base::testing::Eventually([&] { return server->PortalPort() == server->Port(); }));
  const auto at_tunnel = [&](std::string_view path) {
    return ParseResponse(
        Exchange(server->Port(), RequestText("GET", path), true, base::seconds(10), "127.0.0.2"));
  };
  // The two routers are told apart from both directions: the portal route answers here, and the
  // main engine's route is unknown here but still served on the main address.
  EXPECT_EQ(at_tunnel("/portal-only").body, "portal");
  EXPECT_EQ(at_tunnel("/hello").status, 404) << "the portal router, not the engine";
  EXPECT_EQ(Get(server->Port()), "hello");
  {
    std::lock_guard lock(mu);
    tunnel = "";
  }
  // The check has to be armed again after the previous one. Time that passes before that would not
  // bring it due.
  ASSERT_TRUE(clock.AwaitTimers(1, base::seconds(5)));
  clock.Advance(base::seconds(5));
  ASSERT_TRUE(base::testing::Eventually([&] { return server->PortalPort() == 0; }));
}

TEST_F(ServerTest, ABindFailureAtStartReachesTheCaller) {
  auto holder = Start("0");
  // The first server is still alive and holds the port, so this bind must fail. Server::Start is
  // called directly because the fixture's helper would record the expected failure as a test
  // error.
  auto second = Server::Start(engine_, std::to_string(holder->Port()), changes_, {});
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().Message(), HasSubstr("Failed to start listener: "));
  EXPECT_THAT(second.error().Message(), HasSubstr("address already in use"));
  // 70000 is above 65535, the highest TCP port, so the text is refused although it is a number.
  EXPECT_FALSE(Server::Start(engine_, "70000", changes_, {}).has_value());
}

TEST_F(ServerTest, StopLeavesNoThreadOrSocket) {
  (void)Get(Start("0")->Port());  // the first use starts what stays for the process
  // Taken after a first server has come and gone, so that threads or sockets which stay for the
  // process are part of the baseline and not counted as leaks.
  const auto before = base::testing::ProcessCounts::Now();
  auto server = Start("0");
  base::UniqueFd idle = Connect(server->Port());
  ChangePort("0");  // one listener taken over after a change
  // Port() is read anew on each attempt, as the move may close the old port between reading it and
  // connecting to it.
  ASSERT_TRUE(base::testing::Eventually([&] { return Get(server->Port()) == "hello"; }));
  server->Stop();
  EXPECT_TRUE(ClosedWithin(idle.get(), base::seconds(5))) << "its connection ended with it";
  // The client's own socket belongs to this process too and would be counted as left over. The
  // server is destroyed after an explicit Stop, which also exercises the second, idempotent stop.
  idle.reset();
  server.reset();
  EXPECT_TRUE(base::testing::NoSocketOrThreadLeft(before));
}

TEST_F(ServerTest, TheRequestLogLeavesTheTokenOut) {
  std::vector<std::string> lines;
  base::Mutex mu;
  auto server = Start("0", {.request_log = [&](const std::string& line) {
                        std::lock_guard lock(mu);
                        lines.push_back(line);
                      }});
  (void)Get(server->Port(), "/hello?a=1&token=s3cret&b=2");
  // The log line may arrive after the client already has its answer, so it is awaited instead of
  // read at once.
  ASSERT_TRUE(base::testing::Eventually([&] {
    std::lock_guard lock(mu);
    return lines.size() == 1;
  }));
  // Only the value of token is emptied; its name and the parameters around it stay. The raw string
  // contains a line break before its end, so the logged line must end in a newline, and the runs
  // of spaces check the column padding.
  EXPECT_THAT(
      lines[0],
      ::testing::MatchesRegex(
          R"(\[WEB\] [0-9]{4}/[0-9]{2}/[0-9]{2} - [0-9:]{8} \| 200 \| +[0-9.]+[^ ]*s \|       127\.0\.0\.1 \| GET     "/hello\?a=1&token=&b=2"
)"));
}

// A TLS client of OpenSSL limited to `version`: nullopt when the handshake fails, else what the
// server answers to `request` (nothing sent when it is empty).
std::optional<std::string> OverTls(int port, int version, std::string_view request = "") {
  // OpenSSL writes with write(): a server that hangs up would raise SIGPIPE in the test. Held
  // back on this thread and taken before it returns, it only makes the write fail.
  sigset_t pipe, previous;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  // Declared before the socket so that it runs after the socket has been closed. A pending SIGPIPE
  // must be taken before the old mask returns, or it would be delivered then and end the process;
  // the zero timeout makes the loop stop as soon as none is pending.
  base::ScopeExit restore([&] {
    const timespec none{};
    while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  });
  base::UniqueFd fd = Connect(port);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Minimum and maximum are the same, so the handshake succeeds only if the server accepts exactly
  // this version. A client context does not verify certificates by default, which lets the
  // self-signed one pass.
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd.get());
  std::optional<std::string> answer;
  if (SSL_connect(ssl) == 1) {
    // From here the result has a value even if nothing is read, which keeps a completed handshake
    // distinct from a failed one.
    answer.emplace();
    if (!request.empty() && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      char buf[4096];
      for (int n; (n = SSL_read(ssl, buf, sizeof(buf))) > 0;)
        answer->append(buf, static_cast<size_t>(n));
    }
  }
  // SSL_set_fd leaves the descriptor with its caller, so freeing the session does not close it;
  // the UniqueFd does.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return answer;
}

TEST_F(ServerTest, HttpsSpeaksTls13Only) {
  base::testing::TempDir dir;
  ASSERT_TRUE(base::testing::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                         dir.Join("key.pem"), "-out", dir.Join("cert.pem"), "-days",
                                         "1", "-subj", "/CN=localhost"}));
  // The loader refuses a key with any group or other permission bit, so the mode is set explicitly
  // and does not depend on the tool or the umask.
  ASSERT_EQ(::chmod(dir.Join("key.pem").c_str(), 0600), 0);
  const Settings settings{.token = {},
                          .https_certificate_file = dir.Join("cert.pem"),
                          .https_private_key_file = dir.Join("key.pem")};
  features::testing::RecordingDataPlane ops;
  engine_.NoRoute(PortalFallback(ops));  // as RunHttp puts it on the shared engine
  auto server = RunHttps(engine_, settings, "0", {}, changes_);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  auto answer = OverTls((*server)->Port(), TLS1_3_VERSION, RequestText("GET", "/hello"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(ParseResponse(*answer).body, "hello");
  auto page =
      OverTls((*server)->Port(), TLS1_3_VERSION, RequestText("GET", "/zerlalink-portal.html"));
  ASSERT_TRUE(page.has_value());
  EXPECT_THAT(*page, HasSubstr("<title>ZerlaLink Captive Portal</title>"));
  EXPECT_FALSE(OverTls((*server)->Port(), TLS1_2_VERSION).has_value());

  // A key that others may read is not used: handshakes fail, the server still runs.
  ASSERT_EQ(::chmod(dir.Join("key.pem").c_str(), 0644), 0);
  logger::testing::ScopedCapture log;
  // The first server is still running and takes texts from the fixture's channel, so the second
  // gets its own and they do not compete for changes.
  base::Chan<std::string> other_changes(0);
  auto open_key = RunHttps(engine_, settings, "0", {}, other_changes);
  ASSERT_TRUE(open_key.has_value());
  // Starting succeeds without usable credentials, and the refusal shows only at the handshake,
  // even with the version that worked above.
  EXPECT_FALSE(OverTls((*open_key)->Port(), TLS1_3_VERSION).has_value());
  EXPECT_EQ(log.Count({"must be 0600"}), 1) << log.Text();
}

// Adds a WebSocket route behind the origin check. The check applies to upgrades, and the
// credentials set here are the ones the test signs its token with.
class WebSocketOriginTest : public ServerTest {
 protected:
  WebSocketOriginTest() {
    auto settings = std::make_shared<middleware::AuthSettings>();
    settings->token = {.signing_key = "k", .controller_user = "ctl", .controller_password = "pw"};
    settings_ = settings;
    engine_.UseForUpgrades(middleware::WebSocketOriginCheck(settings_));
    engine_.Root().WebSocket(
        "/ws", [](base::UniqueFd socket, const Request& upgrade, const base::Context&) {
          auto conn = util::WebSocketConn::Accept(std::move(socket), upgrade);
          // Closing at once ends the connection after the 101, which is all the tests look at.
          if (conn) (*conn)->Close();
        });
  }
  // Sends a handwritten upgrade request and returns the status: 101 when it was accepted. The Host
  // header carries the real port, since the server's own origin is recognised by it.
  int Upgrade(int port, std::string_view target, std::string_view origin) {
    std::string headers =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nHost: 127.0.0.1:" +
        std::to_string(port) + "\r\n";
    if (!origin.empty()) headers += "Origin: " + std::string(origin) + "\r\n";
    const std::string text = "GET " + std::string(target) + " HTTP/1.1\r\n" + headers + "\r\n";
    return ParseResponse(Exchange(port, text)).status;
  }
  std::shared_ptr<const middleware::AuthSettings> settings_;
};

TEST_F(WebSocketOriginTest, AForeignOriginNeedsAQueryToken) {
  base::Mutex mu;
  std::vector<std::string> lines;  // under mu
  auto server = Start("0", {.request_log = [&](const std::string& line) {
                        std::lock_guard lock(mu);
                        lines.push_back(line);
                      }});
  const int port = server->Port();
  // Signed with the same key, user and password as the settings, so it is valid, unlike the
  // literal "wrong" below.
  const std::string token =
      *middleware::SignToken({{"user", "ctl"}, {"password", "pw"}}, "HS256", "k");
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(Upgrade(port, "/ws", ""), 101) << "a tool without an Origin";
  EXPECT_EQ(Upgrade(port, "/ws", own), 101);
  // The same foreign origin is tried without a token, with a bad one and with a valid one; only
  // the last gets through, so the token makes the difference and not the address.
  EXPECT_EQ(Upgrade(port, "/ws", "http://198.51.100.7"), 403);
  EXPECT_EQ(Upgrade(port, "/ws?token=wrong", "http://198.51.100.7"), 403);
  EXPECT_EQ(Upgrade(port, "/ws?token=" + token, "http://198.51.100.7"), 101);
  EXPECT_EQ(ParseResponse(Exchange(port, RequestText("GET", "/ws"))).status, 400) << "no upgrade";
}

}  // namespace
}  // namespace zerla::webServer
