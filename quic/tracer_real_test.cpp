// Connection tracers on real connections between Transports on loopback sockets.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/metrics/registry.h"
#include "base/sync.h"
#include "base/testing/eventually.h"
#include "quic/internal/handshake/testing/tls_test_config.h"
#include "quic/internal/qerr/errors.h"
#include "quic/metrics/connection_tracer.h"
#include "quic/transport.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

// An upper bound for waits that normally end much sooner; reaching it means the awaited event did
// not come.
constexpr base::Duration kWatchdog = 30s;

base::Context WatchdogContext() { return base::WithTimeout(base::Background(), kWatchdog).first; }

// Port 0 gives every socket its own free port, so tests do not collide. After a failed bind the
// test is marked as failed and the result is null.
std::shared_ptr<UdpSocket> LoopbackSocket() {
  auto socket = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
  EXPECT_TRUE(socket) << socket.error();
  return socket ? *socket : nullptr;
}

// What a tracer was told, in order, by callback name.
class Recording {
 public:
  // Each call builds a new tracer, but all of them append to this one Recording. That is why a
  // test can detect a second tracer by finding a second "started".
  std::shared_ptr<logging::ConnectionTracer> Tracer() {
    auto note = [this](std::string what) {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(what));
    };
    // Stores the parameters before noting the call. A test that has seen "received" through Count
    // can therefore read Params("received") at once; in the opposite order the entry might still
    // be absent. The inner scope releases mu_ before note locks it again.
    auto params = [this, note](std::string what, const wire::TransportParameters& p) {
      {
        std::lock_guard lock(mu_);
        params_[what] = p;
      }
      note(std::move(what));
    };
    return std::make_shared<logging::ConnectionTracer>(logging::ConnectionTracer{
        .StartedConnection = [note](const base::Endpoint&, const base::Endpoint&,
                                    const protocol::ConnectionID&,
                                    const protocol::ConnectionID&) { note("started"); },
        .ReceivedTransportParameters =
            [params](const wire::TransportParameters& p) { params("received", p); },
        .RestoredTransportParameters =
            [params](const wire::TransportParameters& p) { params("restored", p); },
        .ClosedConnection = [note](const base::Error&) { note("closed"); },
        .Close = [note] { note("close"); },
    });
  }
  [[nodiscard]] std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Counts in the copy that Calls() makes under the lock, so it takes no lock of its own.
  [[nodiscard]] int Count(const std::string& what) const {
    const auto calls = Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), what));
  }
  // Call only after the matching name was recorded, because at() throws for an absent key. If a
  // callback ran more than once, the latest parameters are returned.
  [[nodiscard]] wire::TransportParameters Params(const std::string& what) const {
    std::lock_guard lock(mu_);
    return params_.at(what);
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, wire::TransportParameters> params_;
};

// A listening server Transport and a client Transport, each on its own loopback socket.
struct Endpoints {
  explicit Endpoints(Config server_conf) : serverConf(std::move(server_conf)) {
    server.Conn = LoopbackSocket();
    client.Conn = LoopbackSocket();
  }
  // Reads serverConf at the time of the call, so a test may still change it, or the TLS settings,
  // after construction. MetricsRealTest installs its server tracer this way.
  std::shared_ptr<EarlyListener> Listen() {
    auto listener = server.ListenEarly(&tls.server, &serverConf);
    EXPECT_TRUE(listener) << listener.error();
    return listener ? *listener : nullptr;
  }
  base::Result<std::shared_ptr<EarlyConnection>> Dial(const Config& conf) {
    return client.DialEarly(WatchdogContext(), server.Conn->LocalAddr(), &tls.client, &conf);
  }

  // The settings are declared ahead of the Transports, which receive pointers to them, and so are
  // destroyed after them.
  handshake::testing::TLSTestConfigs tls = handshake::testing::MakeTLSTestConfigs();
  Config serverConf;
  Transport server;
  Transport client;
};

// The client prefers version 1 and the server accepts only version 2, so the first attempt is
// answered with version negotiation and the connection is set up again. The tracer factory must
// still be asked just once, and the one tracer must see a single start and a single end.
TEST(TracerRealTest, DialRecreatedAfterVersionNegotiationKeepsItsOneTracer) {
  Endpoints e(Config{.Versions = {protocol::kVersion2}});
  auto listener = e.Listen();
  ASSERT_NE(listener, nullptr);
  Recording seen;
  int asked = 0;
  Config conf{.Versions = {protocol::kVersion1, protocol::kVersion2}};
  conf.Tracer = [&](const base::Context&, protocol::Perspective, const protocol::ConnectionID&) {
    ++asked;
    return seen.Tracer();
  };
  auto conn = e.Dial(conf);
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ((*conn)->ConnectionState().Version, protocol::kVersion2);
  ASSERT_TRUE((*conn)->CloseWithError(0, "done"));
  // "close" is expected to be the last callback, so the counts are checked only after it has
  // arrived.
  ASSERT_TRUE(base::testing::Eventually([&] { return seen.Count("close") > 0; }, kWatchdog));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(seen.Count("started"), 1);
  EXPECT_EQ(seen.Count("closed"), 1);
  EXPECT_EQ(seen.Count("close"), 1);
  EXPECT_EQ(seen.Calls().back(), "close");
}

// Dials twice with the same client TLS settings, whose session cache carries the ticket from the
// first connection to the second. Each dial gets its own Recording, so what the server announced
// the first time can be compared with what the second connection restored.
TEST(TracerRealTest, ResumedConnectionRestoresTheFirstConnectionsParametersBeforeNewOnes) {
  Endpoints e(Config{.Allow0RTT = true});
  auto listener = e.Listen();
  ASSERT_NE(listener, nullptr);
  Recording first;
  Config conf;
  conf.Tracer = [&](const base::Context&, protocol::Perspective, const protocol::ConnectionID&) {
    return first.Tracer();
  };
  auto conn = e.Dial(conf);
  ASSERT_TRUE(conn) << conn.error();
  auto accepted = listener->Accept(WatchdogContext());
  ASSERT_TRUE(accepted) << accepted.error();
  // The ticket comes after the handshake.
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return e.tls.client.ClientSessionCache->Get(e.tls.client.ServerName).has_value(); },
      kWatchdog));
  // Closing before the cache holds the ticket could leave the second dial with nothing to resume.
  ASSERT_TRUE((*conn)->CloseWithError(0, "first done"));

  Recording second;
  conf.Tracer = [&](const base::Context&, protocol::Perspective, const protocol::ConnectionID&) {
    return second.Tracer();
  };
  auto resumed = e.Dial(conf);
  ASSERT_TRUE(resumed) << resumed.error();
  ASSERT_TRUE(base::testing::Eventually([&] { return second.Count("received") > 0; }, kWatchdog));
  // One snapshot serves both searches, since the iterators compared below must belong to the same
  // vector. A smaller iterator means an earlier callback.
  const std::vector<std::string> calls = second.Calls();
  const auto restored = std::find(calls.begin(), calls.end(), "restored");
  ASSERT_NE(restored, calls.end());
  EXPECT_LT(restored, std::find(calls.begin(), calls.end(), "received"));
  const wire::TransportParameters had = first.Params("received");
  const wire::TransportParameters got = second.Params("restored");
  // These are limits a client has to remember to send 0-RTT data before the server's new
  // parameters arrive, so each must equal the value received on the first connection.
  EXPECT_EQ(got.InitialMaxData, had.InitialMaxData);
  EXPECT_EQ(got.InitialMaxStreamDataBidiLocal, had.InitialMaxStreamDataBidiLocal);
  EXPECT_EQ(got.InitialMaxStreamDataBidiRemote, had.InitialMaxStreamDataBidiRemote);
  EXPECT_EQ(got.InitialMaxStreamDataUni, had.InitialMaxStreamDataUni);
  EXPECT_EQ(got.MaxBidiStreamNum, had.MaxBidiStreamNum);
  EXPECT_EQ(got.MaxUniStreamNum, had.MaxUniStreamNum);
  EXPECT_EQ(got.ActiveConnectionIDLimit, had.ActiveConnectionIDLimit);
  ASSERT_TRUE((*resumed)->CloseWithError(0, "second done"));
}

// Both ends report to one registry that the test reads. The collectors are the process's own, so
// the test reads what changed while it ran.
class MetricsRealTest : public ::testing::Test {
 protected:
  MetricsRealTest() : e_(Config{}) {
    e_.serverConf.Tracer = [this](const base::Context&, protocol::Perspective,
                                  const protocol::ConnectionID&) {
      return metrics::NewServerConnectionTracerWithRegisterer(registry_);
    };
    clientConf_.Tracer = [this](const base::Context&, protocol::Perspective,
                                const protocol::ConnectionID&) {
      return metrics::NewClientConnectionTracerWithRegisterer(registry_);
    };
    // Registers the collectors, so that the values before the test can be read.
    (void)metrics::NewClientConnectionTracerWithRegisterer(registry_);
  }

  // The cast gives null both for a name that is not registered and for a collector of another
  // kind. Either one fails the test and reads as 0 instead of crashing.
  double Counter(const std::string& name, const base::metrics::LabelValues& labels) {
    auto c = std::dynamic_pointer_cast<base::metrics::CounterVec>(registry_.Find("velmor_" + name));
    EXPECT_NE(c, nullptr) << name;
    return c ? c->Value(labels) : 0;
  }
  // Returns how many durations were observed, not their values, which differ from run to run.
  uint64_t Observed(const std::string& name, const std::string& dir) {
    auto h =
        std::dynamic_pointer_cast<base::metrics::HistogramVec>(registry_.Find("velmor_" + name));
    EXPECT_NE(h, nullptr) << name;
    return h ? h->Get({dir}).Count : 0;
  }
  // Waits (a watchdog) until the counter grew by `n` from `before`.
  bool Grows(const std::string& name, const base::metrics::LabelValues& labels, double before,
             double n = 1) {
    return base::testing::Eventually([&] { return Counter(name, labels) - before >= n; },
                                     kWatchdog);
  }

  // Declared before e_, so it still exists while the Transports are torn down.
  base::metrics::Registerer registry_;
  Endpoints e_;
  Config clientConf_;
};

TEST_F(MetricsRealTest, BothDirectionsCountConnectionsHandshakesPacketsAndApplicationCloses) {
  auto listener = e_.Listen();
  ASSERT_NE(listener, nullptr);
  // Baselines are keyed by metric and direction, such as "started outgoing", and are read before
  // dialing so that the connection's own events fall into the difference.
  std::map<std::string, double> before;
  for (const char* dir : {"outgoing", "incoming"}) {
    before[std::string("started ") + dir] = Counter("connections_started_total", {dir});
    before[std::string("handshake ") + dir] = Observed("handshake_duration_seconds", dir);
    before[std::string("duration ") + dir] = Observed("connection_duration_seconds", dir);
  }
  // One close shows up under two label sets: the client that calls CloseWithError counts it as
  // outgoing and local, the server that is told of it as incoming and remote.
  const base::metrics::LabelValues local = {"outgoing", "application_error (local)"};
  const base::metrics::LabelValues remote = {"incoming", "application_error (remote)"};
  const double closed_local = Counter("connections_closed_total", local);
  const double closed_remote = Counter("connections_closed_total", remote);
  std::map<std::string, double> sent, received;
  for (const char* type : {"initial", "handshake", "1rtt"}) {
    sent[type] = Counter("packets_sent_total", {type});
    received[type] = Counter("packets_received_total", {type});
  }

  auto conn = e_.Dial(clientConf_);
  ASSERT_TRUE(conn) << conn.error();
  auto accepted = listener->Accept(WatchdogContext());
  ASSERT_TRUE(accepted) << accepted.error();
  // An early listener can hand out a connection before its handshake is complete. Without this
  // wait the close below could overtake the server's handshake, and its duration would not be
  // observed.
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        return Observed("handshake_duration_seconds", "incoming") > before["handshake incoming"];
      },
      kWatchdog));
  ASSERT_TRUE((*conn)->CloseWithError(0x0c, "done"));
  // The two ends finish independently, so each counter is awaited on its own before the exact
  // checks.
  ASSERT_TRUE(Grows("connections_closed_total", local, closed_local));
  ASSERT_TRUE(Grows("connections_closed_total", remote, closed_remote));

  for (const char* dir : {"outgoing", "incoming"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(Counter("connections_started_total", {dir}) - before[std::string("started ") + dir],
              1);
    EXPECT_EQ(Observed("handshake_duration_seconds", dir) - before[std::string("handshake ") + dir],
              1u);
    EXPECT_EQ(Observed("connection_duration_seconds", dir) - before[std::string("duration ") + dir],
              1u);
  }
  // Packet numbers per type vary with retransmission and with how data is split, so only growth is
  // required here, whereas the connection metrics above must rise by exactly one.
  for (const char* type : {"initial", "handshake", "1rtt"}) {
    SCOPED_TRACE(type);
    EXPECT_GT(Counter("packets_sent_total", {type}), sent[type]);
    EXPECT_GT(Counter("packets_received_total", {type}), received[type]);
  }
}

TEST_F(MetricsRealTest, PeerThatGetsNoAnswerTimesOutInTheHandshakeWithoutDuration) {
  // A bound socket that nobody reads takes the client's packets without a reply. An unbound port
  // could instead provoke an ICMP error, and the dial might then fail for another reason.
  auto silent = LoopbackSocket();
  ASSERT_NE(silent, nullptr);
  const base::metrics::LabelValues timeout = {"outgoing", "handshake_timeout"};
  const double before = Counter("connections_closed_total", timeout);
  const uint64_t durations = Observed("connection_duration_seconds", "outgoing");
  Config conf = clientConf_;
  // Far below the 30 s of the dial context, so the handshake timeout ends the attempt first and
  // supplies the close reason. The change is made on a copy that keeps the client tracer.
  conf.HandshakeIdleTimeout = 200ms;
  auto conn = e_.client.Dial(WatchdogContext(), silent->LocalAddr(), &e_.tls.client, &conf);
  ASSERT_FALSE(conn);
  ASSERT_TRUE(Grows("connections_closed_total", timeout, before));
  // Read after the close was counted: a connection that never completed its handshake adds no
  // connection duration.
  EXPECT_EQ(Observed("connection_duration_seconds", "outgoing"), durations);
}

TEST_F(MetricsRealTest, RejectedCertificateIsALocalCryptoErrorAndTheServersRemoteOne) {
  auto listener = e_.Listen();
  ASSERT_NE(listener, nullptr);
  const base::metrics::LabelValues local = {"outgoing", "crypto_error (local)"};
  const base::metrics::LabelValues remote = {"incoming", "crypto_error (remote)"};
  const double local_before = Counter("connections_closed_total", local);
  const double remote_before = Counter("connections_closed_total", remote);
  // Makes the client refuse whatever certificate it is shown. The client raises the error, so it
  // is local there, and the server learns of it from the peer, so it is remote there.
  e_.tls.client.VerifyPeerCertificate = [](const std::vector<base::Bytes>&) -> base::Result<void> {
    return std::unexpected(base::Error("not the expected server"));
  };
  auto conn = e_.Dial(clientConf_);
  ASSERT_FALSE(conn);
  ASSERT_TRUE(Grows("connections_closed_total", local, local_before));
  // The dial can fail before the server has processed the client's close, hence the wait for the
  // server's counter.
  ASSERT_TRUE(Grows("connections_closed_total", remote, remote_before));
}

// No cipher suite in common: the server fails the handshake with a handshake_failure alert.
TEST_F(MetricsRealTest, HandshakeFailureAlertFromTheServerIsARemoteCryptoError) {
  // Each priority string removes all ciphers and adds back a single one, different on each side,
  // which leaves the two ends nothing to agree on.
  e_.tls.server.Priority = "NORMAL:-CIPHER-ALL:+CHACHA20-POLY1305";
  e_.tls.client.Priority = "NORMAL:-CIPHER-ALL:+AES-128-GCM";
  auto listener = e_.Listen();
  ASSERT_NE(listener, nullptr);
  const base::metrics::LabelValues remote = {"outgoing", "crypto_error (remote)"};
  const double before = Counter("connections_closed_total", remote);
  auto conn = e_.Dial(clientConf_);
  ASSERT_FALSE(conn);
  // As gives null if the dial failed with another kind of error, so the assertion has to come
  // before the fields are read.
  const auto* err = conn.error().As<qerr::TransportError>();
  ASSERT_NE(err, nullptr) << conn.error();
  EXPECT_TRUE(err->Remote);
  // QUIC reports a TLS alert as 0x100 plus the alert number: handshake_failure is 40, or 0x28,
  // which gives 0x128.
  EXPECT_EQ(static_cast<uint64_t>(err->ErrorCode), 0x128u);
  ASSERT_TRUE(Grows("connections_closed_total", remote, before));
}

}  // namespace
}  // namespace quic
