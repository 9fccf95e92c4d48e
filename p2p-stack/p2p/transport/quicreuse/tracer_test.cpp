// The tracer hook on real loopback connections, with the tracing package's tracers and with test
// tracers standing in for them.

#include "p2p-stack/p2p/transport/quicreuse/tracer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/testing/temp_dir.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/p2p/security/tls/crypto.h"
#include "p2p-stack/p2p/transport/quicreuse/quic_multiaddr.h"
#include "p2p-stack/p2p/transport/quicreuse/testing/conn_manager.h"
#include "quic/metrics/connection_tracer.h"

namespace p2p::quicreuse {
namespace {

using namespace std::chrono_literals;
using ::quic::protocol::Perspective;
namespace hs = ::quic::handshake;

// Bounds the waits in these tests, so that a stalled handshake or close fails the test instead of
// hanging it.
constexpr base::Duration kWatchdog = 10s;

// What the test tracers saw, from every connection of both managers.
struct Seen {
  // Guards the fields below while connections run, since the client's and the server's factories
  // may be called at the same time.
  std::mutex mu;
  std::vector<Perspective> metrics;
  // Grows only when the multiplexer gets exactly two tracers, so each count stands for a
  // connection that had both metrics and qlog.
  size_t multiplexed = 0;
};

// The factories keep a reference to `seen`, which must therefore outlive the managers made with
// them.
TracerFactories TestTracers(Seen& seen) {
  TracerFactories make;
  make.Metrics = [&seen](base::metrics::Registerer&, Perspective p, base::Clock&) {
    std::lock_guard lock(seen.mu);
    seen.metrics.push_back(p);
    // A tracer without callbacks is enough, because the tests count the factory call itself.
    return std::make_shared<::quic::logging::ConnectionTracer>();
  };
  make.Qlog = [](std::unique_ptr<qlogger> q) {
    auto tracer = std::make_shared<::quic::logging::ConnectionTracer>();
    // Shared ownership keeps the closure below copyable, which a captured unique_ptr would not,
    // and keeps the qlogger alive as long as that closure.
    std::shared_ptr<qlogger> shared = std::move(q);
    tracer->Close = [shared] {
      (void)shared->Write(base::Bytes{'q', 'l', 'o', 'g'});
      (void)shared->Close();
    };
    return tracer;
  };
  make.Multiplex = [&seen](std::vector<ConnectionTracerPtr> tracers) {
    {
      std::lock_guard lock(seen.mu);
      seen.multiplexed += tracers.size() == 2 ? 1 : 0;
    }
    auto tracer = std::make_shared<::quic::logging::ConnectionTracer>();
    // Only `Close` is forwarded, as the one callback these test tracers set. It is checked first
    // because the metrics tracer above leaves it empty.
    tracer->Close = [tracers] {
      for (const auto& t : tracers) {
        if (t->Close) t->Close();
      }
    };
    return tracer;
  };
  return make;
}

// Each call makes a new Ed25519 identity, so the two ends of a connection hold different keys.
hs::TLSConfig TLS(bool server) {
  tls::Identity identity =
      *tls::NewIdentity(*crypto::GenerateEd25519Key(crypto::SecureRandom)->priv);
  hs::TLSConfig config = identity.ConfigForPeer({}).Config;
  config.NextProtos = {"libp2p"};
  if (server) {
    // The identity is captured by value because the callback runs during a handshake, after this
    // function has returned.
    config.GetConfigForClient =
        [identity](hs::ClientHelloInfo&) -> base::Result<std::optional<hs::TLSConfig>> {
      hs::TLSConfig chosen = identity.ConfigForPeer({}).Config;
      chosen.NextProtos = {"libp2p"};
      return std::optional(std::move(chosen));
    };
  }
  return config;
}

// A directory that does not exist gives an empty list, so a caller may poll before the first qlog
// file is there.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::is_directory(dir)) return names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

// One connection between two managers made with `options` while QLOGDIR is `qlog_dir`, closed at
// both ends.
void Connect(const std::string& qlog_dir, const std::vector<Option>& options) {
  // The variable is set only while the two managers are built, since the directory is fixed from
  // then on; clearing it right after keeps it out of later tests.
  if (!qlog_dir.empty()) ::setenv("QLOGDIR", qlog_dir.c_str(), 1);
  auto server = testing::NewTestConnManager(options);
  auto client = testing::NewTestConnManager(options);
  ::unsetenv("QLOGDIR");
  // Port 0 lets the kernel choose a free port, so the dial below takes the real address from the
  // listener.
  auto ln = server->ListenQUIC(*multiaddr::Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1"),
                               TLS(true), nullptr);
  ASSERT_TRUE(ln.has_value()) << ln.error().Message();
  auto c = client->DialQUIC(base::WithTimeout(base::Background(), kWatchdog).first,
                            (*ln)->Multiaddrs()[0], TLS(false), nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto accepted = (*ln)->Accept(base::WithTimeout(base::Background(), kWatchdog).first);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();
  (void)(*c)->CloseWithError(0, "");
  // The client closes first, and the server's end must notice before either manager is shut down.
  EXPECT_TRUE((*accepted)->Context().DoneEvent()->WaitFor(kWatchdog));
  (void)server->Close();
  (void)client->Close();
}

// The registry is needed even though the test tracers ignore it: without one the hook does not ask
// for a metrics tracer.
void Connect(const std::string& qlog_dir, Seen& seen) {
  base::metrics::Registerer registry;
  Connect(qlog_dir, {EnableMetrics(&registry), withTracerFactories(TestTracers(seen))});
}

TEST(QUICTracerHookTest, MetricsByPerspectiveAndOneCompressedQlogPerSide) {
  base::testing::TempDir tmp;
  const std::string dir = tmp.Join("qlogs");
  Seen seen;
  Connect(dir, seen);
  // One tracer for each side; with a single client among the two, the other is the server's.
  EXPECT_EQ(seen.metrics.size(), 2u);
  EXPECT_EQ(std::count(seen.metrics.begin(), seen.metrics.end(), Perspective::kClient), 1);
  // Both sides had a metrics and a qlog tracer, so each side called the multiplexer once with two.
  EXPECT_EQ(seen.multiplexed, 2u);

  // Tracing ends with the connection; give the server's run loop the moment it needs.
  const base::Time until = base::RealClock().Now() + kWatchdog;
  // Ends early once two names are present; after a timeout the size assertion below reports the
  // failure.
  while (Names(dir).size() != 2 && base::RealClock().Now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  std::vector<std::string> names = Names(dir);
  // Directory order is unspecified, and the checks by index below need a fixed one.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  for (const std::string& name : names) {
    EXPECT_TRUE(name.starts_with("log_") && name.ends_with(".qlog.zst")) << name;
  }
  EXPECT_NE(names[0].find("_client_"), std::string::npos) << names[0];
  EXPECT_NE(names[1].find("_server_"), std::string::npos) << names[1];
}

// A qlog directory that cannot be made costs the qlog tracer only.
TEST(QUICTracerHookTest, AnUncreatableQlogDirectoryLeavesTheConnectionAlone) {
  base::testing::TempDir tmp;
  const std::string file = tmp.Join("file");
  std::ofstream(file) << "x";
  Seen seen;
  // The parent of the wanted directory is a regular file, so creating the directory has to fail.
  Connect(file + "/qlogs", seen);
  EXPECT_EQ(seen.metrics.size(), 2u);
  // With the metrics tracer alone, the hook returns it directly and does not call the multiplexer.
  EXPECT_EQ(seen.multiplexed, 0u);
}

// Connections started so far in one direction, or 0 while the registry has no such collector.
double Started(base::metrics::Registerer& registry, const std::string& dir) {
  auto c = std::dynamic_pointer_cast<base::metrics::CounterVec>(
      registry.Find("velmor_connections_started_total"));
  return c ? c->Value({dir}) : 0;
}

// Without a qlog directory the metrics tracer is installed alone.
TEST(QUICTracerHookTest, DefaultFactoriesCountBothSidesInTheGivenRegistry) {
  base::metrics::Registerer registry;
  // The collectors are the process's own: registered here first, they show what was counted
  // before.
  std::ignore = ::quic::metrics::NewClientConnectionTracerWithRegisterer(registry);
  const double outgoing = Started(registry, "outgoing");
  const double incoming = Started(registry, "incoming");
  Connect("", {EnableMetrics(&registry)});
  // One connection counts once on each side: outgoing at the manager that dials, incoming at the
  // one that listens.
  EXPECT_EQ(Started(registry, "outgoing") - outgoing, 1);
  EXPECT_EQ(Started(registry, "incoming") - incoming, 1);

  base::metrics::Registerer unused;
  Connect("", {});
  EXPECT_TRUE(unused.Gather().empty());
}

TEST(QUICTracerHookTest, UnknownPerspectiveIsLoggedAndTracedByNone) {
  base::metrics::Registerer registry;
  const tracerHook hook{.make = TracerFactories::Default(), .registerer = &registry, .qlogDir = ""};
  log::testing::LogCapture logs;
  // The value 7 is neither client nor server, so it takes the logging branch. With no qlog
  // directory either, the hook is left without a tracer and returns null.
  EXPECT_EQ(hook(base::Background(), static_cast<Perspective>(7), ::quic::protocol::ConnectionID{}),
            nullptr);
  EXPECT_TRUE(logs.Contains("invalid logging perspective: invalid perspective"));
  // The same hook still serves a valid perspective, which shows that the null above came from the
  // perspective alone.
  EXPECT_NE(hook(base::Background(), Perspective::kServer, ::quic::protocol::ConnectionID{}),
            nullptr);
}

TEST(QUICTracerHookTest, DefaultMetricsTracerTimesOnTheManagersClock) {
  base::metrics::Registerer registry;
  // Time moves only through `Advance`, so the measured duration can be compared with an exact
  // number.
  base::ManualClock clock;
  const tracerHook hook{
      .make = TracerFactories::Default(), .registerer = &registry, .qlogDir = "", .clock = &clock};
  auto tracer = hook(base::Background(), Perspective::kClient, ::quic::protocol::ConnectionID{});
  ASSERT_NE(tracer, nullptr);
  auto handshakes = std::dynamic_pointer_cast<base::metrics::HistogramVec>(
      registry.Find("velmor_handshake_duration_seconds"));
  ASSERT_NE(handshakes, nullptr);
  // The histogram may already hold samples from other connections in this process, so only the
  // growth of its sum is checked.
  const double before = handshakes->Get({"outgoing"}).Sum;
  const base::Endpoint any = *base::Endpoint::FromIP("127.0.0.1", 1);
  tracer->StartedConnection(any, any, {}, {});
  clock.Advance(2s);
  // The arrival of the 1-RTT keys completes the timed handshake, so the two seconds advanced since
  // `StartedConnection` must add 2 to the sum.
  tracer->UpdatedKeyFromTLS(::quic::protocol::EncryptionLevel::k1RTT, Perspective::kClient);
  EXPECT_DOUBLE_EQ(handshakes->Get({"outgoing"}).Sum - before, 2);
}

}  // namespace
}  // namespace p2p::quicreuse
