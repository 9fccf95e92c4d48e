// Our client's packet counts against an independent QUIC peer, Debian's ngtcp2 example server,
// run as a black box on loopback with its own trace of what it received. The peer's trace leaves
// out the packets it drops because it discarded their keys already (the client's last ACK of the
// server's Handshake flight, say); its log names those, and they count as dropped.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/testing/command.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "quic/internal/handshake/testing/tls_test_config.h"
#include "quic/metrics/connection_tracer.h"
#include "quic/quicvarint/varint.h"
#include "quic/testing/stream_io.h"
#include "quic/transport.h"
#include "quic/udp_socket.h"

namespace quic::metrics {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kWatchdog = 30s;

base::Context WatchdogContext() { return base::WithTimeout(base::Background(), kWatchdog).first; }

// Whether a UDP socket is bound to 127.0.0.1:`port`, as the kernel lists them.
bool UdpBound(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  const std::string want = fmt::format("0100007F:{:04X}", port);
  for (std::string line; std::getline(in, line);) {
    if (line.find(want) != std::string::npos) return true;
  }
  return false;
}

// The packets of the peer's traces, received or dropped, by our label of their type.
std::map<std::string, double> TracedIncoming(const std::string& dir) {
  std::map<std::string, double> counts;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      // JSON text sequences: each record after a record separator.
      if (!line.empty() && line.front() == '\x1e') line.erase(0, 1);
      const auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!record.is_object() || !record.contains("name")) continue;
      const std::string name = record["name"].get<std::string>();
      if (name != "transport:packet_received" && name != "transport:packet_dropped") continue;
      std::string type = record["data"]["header"].value("packet_type", "unknown");
      std::transform(type.begin(), type.end(), type.begin(), ::tolower);
      counts[type] += 1;
    }
  }
  return counts;
}

// The packets the peer's log names as dropped for keys it discarded, by our label of their type.
std::map<std::string, double> LoggedDiscards(const std::string& log_file) {
  std::map<std::string, double> counts;
  std::ifstream in(log_file);
  const std::string prefix = "pkt delayed ";
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(prefix);
    if (at == std::string::npos || line.find(" packet was discarded") == std::string::npos) {
      continue;
    }
    std::string type =
        line.substr(at + prefix.size(), line.find(' ', at + prefix.size()) - (at + prefix.size()));
    std::transform(type.begin(), type.end(), type.begin(), ::tolower);
    counts[type] += 1;
  }
  return counts;
}

// A GET of `path`: the QPACK section refers to the static table only.
base::Bytes GetRequest(std::string_view path) {
  base::Bytes section = {0x00, 0x00, 0xd1 /* :method GET */, 0xd7 /* :scheme https */};
  auto literal = [&](uint8_t name_index, std::string_view value) {
    section.push_back(static_cast<uint8_t>(0x50 | name_index));
    section.push_back(static_cast<uint8_t>(value.size()));
    section.insert(section.end(), value.begin(), value.end());
  };
  literal(0, "localhost");  // :authority
  literal(1, path);         // :path
  base::Bytes frame;
  quicvarint::Append(frame, 0x01);  // HEADERS
  quicvarint::Append(frame, section.size());
  frame.insert(frame.end(), section.begin(), section.end());
  return frame;
}

TEST(MetricsInteropTest, PacketsWeSentAreThePacketsThePeerTraced) {
  if (base::testing::FindProgram("gtlsserver").empty()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && *ci != '\0') FAIL() << "gtlsserver missing: scripts/setup installs it";
    GTEST_SKIP() << "gtlsserver missing (package ngtcp2-server): run scripts/setup";
  }
  base::testing::TempDir dir;
  const std::string key = dir.Join("key.pem");
  const std::string cert = dir.Join("cert.pem");
  auto made = base::testing::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                                         "-out", cert, "-subj", "/CN=localhost", "-days", "1"});
  ASSERT_TRUE(made) << made.error();
  const std::string www = dir.Join("www");
  const std::string qlogs = dir.Join("qlog");
  std::filesystem::create_directory(www);
  std::filesystem::create_directory(qlogs);
  constexpr size_t kFileSize = 300'000;
  std::ofstream(www + "/data") << std::string(kFileSize, 'z');

  auto probe = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
  ASSERT_TRUE(probe) << probe.error();
  const uint16_t port = (*probe)->LocalAddr().Port();
  ASSERT_TRUE((*probe)->Close());
  // Its log goes to a file: it writes a line per frame, which no pipe should have to hold.
  const std::string log = dir.Join("server.log");
  auto server = base::testing::SpawnWithOutput(
      {"sh", "-c", "exec gtlsserver \"$@\" >\"$0\" 2>&1", log, "127.0.0.1", std::to_string(port),
       key, cert, "-d", www, "--qlog-dir=" + qlogs},
      base::testing::CapturedOutput::kStderr);
  ASSERT_TRUE(server) << server.error();
  // Packets sent before the peer listens would be counted here and never reach its trace.
  ASSERT_TRUE(base::testing::Eventually([&] { return UdpBound(port); }, kWatchdog));

  base::metrics::Registerer registry;
  auto sent_counter = [&] {
    (void)NewClientConnectionTracerWithRegisterer(registry);
    return std::dynamic_pointer_cast<base::metrics::CounterVec>(
        registry.Find("velmor_packets_sent_total"));
  }();
  ASSERT_NE(sent_counter, nullptr);
  const char* types[] = {"initial", "handshake", "0rtt", "1rtt"};
  std::map<std::string, double> before;
  for (const char* t : types) before[t] = sent_counter->Value({t});

  auto socket = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
  ASSERT_TRUE(socket) << socket.error();
  Transport transport;
  transport.Conn = *socket;
  handshake::TLSConfig tls = handshake::testing::MakeTLSTestConfigs().client;
  tls.NextProtos = {"h3"};
  tls.InsecureSkipVerify = true;  // the peer's certificate was made a moment ago, for this test
  Config conf;
  conf.Tracer = [&](const base::Context&, protocol::Perspective, const protocol::ConnectionID&) {
    return NewClientConnectionTracerWithRegisterer(registry);
  };
  auto conn =
      transport.Dial(WatchdogContext(), *base::Endpoint::FromIP("127.0.0.1", port), &tls, &conf);
  ASSERT_TRUE(conn) << conn.error();
  auto stream = (*conn)->OpenStreamSync(WatchdogContext());
  ASSERT_TRUE(stream) << stream.error();
  const base::Bytes request = GetRequest("/data");
  ASSERT_FALSE((*stream)->Write(request).err);
  ASSERT_TRUE((*stream)->Close());
  auto response = testing::ReadAll(**stream);
  ASSERT_TRUE(response) << response.error();
  EXPECT_GT(response->size(), kFileSize);
  ASSERT_TRUE((*conn)->CloseWithError(0x100, ""));  // H3_NO_ERROR

  std::map<std::string, double> sent;
  for (const char* t : types) sent[t] = sent_counter->Value({t}) - before[t];
  auto seen = [&] {
    std::map<std::string, double> counts = TracedIncoming(qlogs);
    for (const auto& [type, n] : LoggedDiscards(log)) counts[type] += n;
    return counts;
  };
  // The peer writes its trace as it goes; our close is the last packet it gets.
  const bool complete = base::testing::Eventually(
      [&] {
        std::map<std::string, double> traced = seen();
        double total = 0, ours = 0;
        for (const char* t : types) {
          total += traced[t];
          ours += sent[t];
        }
        return total >= ours;
      },
      10s);
  ::kill(server->pid, SIGTERM);
  base::testing::WaitForExit(server->pid);
  EXPECT_TRUE(complete);
  std::map<std::string, double> traced = seen();
  EXPECT_GT(sent["1rtt"], 0);
  for (const char* t : types) EXPECT_EQ(sent[t], traced[t]) << t;
}

}  // namespace
}  // namespace quic::metrics
