// One QUIC connection between this process (the dialler) and the peer program (the listener),
// captured on the loopback of a namespace of its own and decoded by tshark with the dialler's
// TLS key log: what goes over the wire must be well-formed QUIC with the expected packets,
// frames and IP marks. Needs root and tshark; real time only as a watchdog.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/sync.h"
#include "base/testing/command.h"
#include "base/testing/netns.h"
#include "base/testing/temp_dir.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/p2p/security/tls/crypto.h"
#include "p2p-stack/p2p/transport/quicreuse/testing/conn_manager.h"
#include "quic/quicvarint/io.h"
#include "tests/e2e/packet_capture.h"
#include "tests/e2e/peer_process.h"

namespace p2p {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kWatchdog = 30s;
constexpr ::quic::qerr::ApplicationErrorCode kCloseCode = 0x5eed;

// QUIC frame types; ACK, STREAM and DATAGRAM span a range each.
constexpr uint64_t kPadding = 0x00;
constexpr uint64_t kPing = 0x01;
constexpr uint64_t kAck = 0x02;
constexpr uint64_t kAckECN = 0x03;
constexpr uint64_t kCrypto = 0x06;
constexpr uint64_t kStreamFirst = 0x08;
constexpr uint64_t kStreamLast = 0x0f;
constexpr uint64_t kApplicationClose = 0x1d;
constexpr uint64_t kDatagram = 0x30;
constexpr uint64_t kDatagramWithLength = 0x31;

// The UDP datagrams the namespace has sent, from its "Udp:" counters.
base::Result<uint64_t> UdpOutDatagrams(const std::string& snmp) {
  std::stringstream lines(snmp);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Udp: ")) continue;
    std::stringstream fields(line.substr(5));
    std::vector<std::string> row;
    for (std::string f; fields >> f;) row.push_back(f);
    if (names.empty()) {
      names = std::move(row);
      continue;
    }
    for (size_t i = 0; i < names.size() && i < row.size(); ++i) {
      if (names[i] == "OutDatagrams") return std::stoull(row[i]);
    }
  }
  return std::unexpected(base::Error("no Udp OutDatagrams counter"));
}

// Receives the dialler's TLS secrets; the file lives in the test's temporary directory only.
class KeyLogFile {
 public:
  explicit KeyLogFile(std::string path) : path_(std::move(path)), out_(path_) {}
  void Write(std::string_view line) {
    std::lock_guard lock(mu_);
    out_ << line;
    out_.flush();
  }
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  const std::string path_;
  base::Mutex mu_;
  std::ofstream out_;
};

// One captured UDP datagram as tshark decoded it.
struct Datagram {
  uint64_t number = 0;
  uint16_t src_port = 0;
  uint64_t udp_length = 0;
  uint64_t df = 0;
  uint64_t ecn = 0;
  std::vector<uint64_t> header_forms;
  std::vector<uint64_t> long_types;
  std::vector<uint64_t> frame_types;
  std::vector<uint64_t> app_close_codes;

  [[nodiscard]] bool HasOnlyShortHeaders() const {
    return !header_forms.empty() &&
           std::all_of(header_forms.begin(), header_forms.end(), [](uint64_t f) { return f == 0; });
  }
  [[nodiscard]] bool HasShortHeader() const {
    return std::find(header_forms.begin(), header_forms.end(), 0) != header_forms.end();
  }
  [[nodiscard]] bool HasFrame(uint64_t type) const {
    return std::find(frame_types.begin(), frame_types.end(), type) != frame_types.end();
  }
};

const std::vector<std::string> kFields = {
    "frame.number",          "udp.srcport",     "udp.length",
    "ip.flags.df",           "ip.dsfield.ecn",  "quic.header_form",
    "quic.long.packet_type", "quic.frame_type", "quic.cc.error_code.app"};

std::vector<uint64_t> Numbers(const std::string& field) {
  std::vector<uint64_t> out;
  std::stringstream items(field);
  for (std::string item; std::getline(items, item, ',');) {
    if (!item.empty()) out.push_back(std::strtoull(item.c_str(), nullptr, 0));
  }
  return out;
}

// The tab-separated rows of tshark's field output; its other lines (the warning about running as
// root) are not rows, as a row starts with the frame number.
std::vector<std::vector<std::string>> FrameRows(const std::string& output) {
  std::vector<std::vector<std::string>> rows;
  std::stringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    std::vector<std::string> cells;
    std::stringstream items(line);
    for (std::string cell; std::getline(items, cell, '\t');) cells.push_back(cell);
    rows.push_back(std::move(cells));
  }
  return rows;
}

std::vector<Datagram> ParseDatagrams(const std::string& output) {
  std::vector<Datagram> out;
  for (std::vector<std::string>& f : FrameRows(output)) {
    f.resize(kFields.size());
    out.push_back(Datagram{.number = std::stoull(f[0]),
                           .src_port = static_cast<uint16_t>(std::stoul(f[1])),
                           .udp_length = std::stoull(f[2]),
                           .df = std::strtoull(f[3].c_str(), nullptr, 0),
                           .ecn = std::strtoull(f[4].c_str(), nullptr, 0),
                           .header_forms = Numbers(f[5]),
                           .long_types = Numbers(f[6]),
                           .frame_types = Numbers(f[7]),
                           .app_close_codes = Numbers(f[8])});
  }
  return out;
}

std::vector<std::string> TsharkRead(const std::string& tshark, const std::string& capture,
                                    const std::string& key_log) {
  return {tshark, "-r", capture, "-o", "tls.keylog_file:" + key_log, "-n"};
}

class DissectorNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to capture in a network namespace";
    tshark_ = base::testing::FindProgram("tshark");
    dumpcap_ = base::testing::FindProgram("dumpcap");
    if (tshark_.empty() || dumpcap_.empty()) {
      GTEST_SKIP() << "tshark or dumpcap missing (scripts/setup installs tshark)";
    }
    // A capture on the loopback sees a segmentation batch as one large datagram; every datagram
    // must be seen as it is on a real link. The peer program inherits the setting.
    ::setenv("VELMORA_DISABLE_GSO", "1", 1);
  }

  // Starts the capture and runs the connection; called inside the test's namespace, so the
  // capture, the peer program and this end's sockets all live there.
  void RunConnection();

  std::string tshark_;
  std::string dumpcap_;
  base::testing::TempDir dir_;
  std::unique_ptr<KeyLogFile> key_log_;
  std::unique_ptr<e2e::PacketCapture> capture_;
  uint16_t client_port_ = 0;
};

base::Result<void> WriteFull(::quic::Stream& s, base::ByteSpan data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ::quic::IOResult r = s.Write(data.subspan(sent));
    sent += r.n;
    if (r.err) return std::unexpected(*r.err);
  }
  return {};
}

// Reads until the peer ends its side.
base::Result<base::Bytes> ReadAll(::quic::Stream& s) {
  base::Bytes out;
  uint8_t buf[16 * 1024];
  for (;;) {
    ::quic::IOResult r = s.Read(buf);
    out.insert(out.end(), buf, buf + r.n);
    if (r.err) {
      if (r.err->Is(::quic::quicvarint::ErrEOF())) return out;
      return std::unexpected(*r.err);
    }
  }
}

base::Bytes Pattern(size_t size, uint8_t seed) {
  base::Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Datagrams, streams, more datagrams until this end's path MTU discovery has settled (its probes
// are PING + PADDING; the peer's own discovery may lag, so the largest datagram is not echoed), and
// an application close with the test's code, over one connection to the peer program.
void Exchange(::quic::Connection& c) {
  for (uint8_t i = 0; i < 16; ++i) {
    const base::Bytes sent = Pattern(1200, i);
    ASSERT_TRUE(c.SendDatagram(sent).has_value());
    auto got = c.ReceiveDatagram(base::WithTimeout(base::Background(), kWatchdog).first);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, sent);
  }
  for (uint8_t i = 0; i < 4; ++i) {
    auto s = c.OpenStreamSync(base::WithTimeout(base::Background(), kWatchdog).first);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    const base::Bytes sent = Pattern(64 * 1024, i);
    ASSERT_TRUE(WriteFull(**s, sent).has_value());
    ASSERT_TRUE((*s)->Close().has_value());
    auto echoed = ReadAll(**s);
    ASSERT_TRUE(echoed.has_value()) << echoed.error().Message();
    EXPECT_EQ(*echoed, sent) << "stream " << int{i};
  }
  const auto watchdog = std::chrono::steady_clock::now() + kWatchdog;
  const base::Bytes largest = Pattern(1404, 9);
  for (uint8_t i = 0;; ++i) {
    ASSERT_LT(std::chrono::steady_clock::now(), watchdog) << "path MTU discovery did not settle";
    if (c.SendDatagram(largest)) break;
    const base::Bytes small = Pattern(64, i);
    ASSERT_TRUE(c.SendDatagram(small).has_value());
    auto got = c.ReceiveDatagram(base::WithTimeout(base::Background(), kWatchdog).first);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, small);
  }
  ASSERT_TRUE(c.CloseWithError(kCloseCode, "dissector check").has_value());
}

void DissectorNetnsTest::RunConnection() {
  auto started = e2e::PacketCapture::Start(dumpcap_, dir_.Join("run.pcapng"), kWatchdog);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  capture_ = std::move(*started);

  auto peer = e2e::PeerProcess::Start(ZERLA_P2P_PEER, {"listen"});
  ASSERT_TRUE(peer.has_value()) << peer.error().Message();
  auto remote = peer::Decode((*peer)->PeerID());
  ASSERT_TRUE(remote.has_value()) << remote.error().Message();
  auto raddr = multiaddr::Multiaddr::Parse((*peer)->Address());
  ASSERT_TRUE(raddr.has_value()) << raddr.error().Message();

  auto key = crypto::GenerateEd25519Key(crypto::SecureRandom);
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  const peer::ID local = *peer::IDFromPrivateKey(*key->priv);
  key_log_ = std::make_unique<KeyLogFile>(dir_.Join("keys.log"));
  auto identity = tls::NewIdentity(
      *key->priv,
      {tls::WithKeyLogWriter([log = key_log_.get()](std::string_view line) { log->Write(line); })});
  ASSERT_TRUE(identity.has_value()) << identity.error().Message();
  tls::PeerConfig tls_config = identity->ConfigForPeer(*remote);

  auto sockets = quicreuse::testing::NewTestConnManager();
  auto c = sockets->DialQUIC(base::WithTimeout(base::Background(), kWatchdog).first, *raddr,
                             tls_config.Config, nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  client_port_ = (*c)->LocalAddr().Port();
  auto connected = (*peer)->WaitFor("connected " + local.String(), kWatchdog);
  ASSERT_TRUE(connected.has_value()) << connected.error().Message();
  Exchange(**c);
  if (HasFatalFailure()) return;
  auto gone = (*peer)->WaitFor("disconnected " + local.String(), kWatchdog);
  ASSERT_TRUE(gone.has_value()) << gone.error().Message();
  peer->reset();
  ASSERT_TRUE(sockets->Close().has_value());
}

TEST_F(DissectorNetnsTest, OneConnectionDecodesAsWellFormedQUIC) {
  base::testing::NetnsFixture netns;
  auto ns = netns.AddNamespace("dissect");
  ASSERT_TRUE(ns.has_value()) << ns.error().Message();

  auto ran = netns.Run(*ns, [this] { RunConnection(); });
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  if (HasFatalFailure()) return;

  // Everything the namespace sent must be in the file before the capture ends.
  auto snmp = netns.Exec(*ns, {"cat", "/proc/net/snmp"});
  ASSERT_TRUE(snmp.has_value()) << snmp.error().Message();
  auto sent = UdpOutDatagrams(*snmp);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  auto captured = capture_->WaitForPackets(*sent, kWatchdog);
  ASSERT_TRUE(captured.has_value()) << captured.error().Message();
  auto stopped = capture_->Stop(kWatchdog);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Message();

  const std::string cap = dir_.Join("run.pcapng");
  std::vector<std::string> problems = TsharkRead(tshark_, cap, key_log_->Path());
  problems.insert(
      problems.end(),
      {"-Y",
       "(udp && !quic) || _ws.malformed || _ws.expert.severity == error || "
       "quic.decryption_failed",
       "-T", "fields", "-e", "frame.number", "-e", "frame.protocols", "-e", "_ws.expert.message"});
  auto bad = base::testing::RunCommand(problems, 120s);
  ASSERT_TRUE(bad.has_value()) << bad.error().Message();
  std::vector<std::string> fields = TsharkRead(tshark_, cap, key_log_->Path());
  fields.insert(fields.end(), {"-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,"});
  for (const std::string& f : kFields) fields.insert(fields.end(), {"-e", f});
  auto decoded = base::testing::RunCommand(fields, 120s);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();

  EXPECT_TRUE(FrameRows(*bad).empty()) << "datagrams that do not decode cleanly:\n" << *bad;
  const std::vector<Datagram> datagrams = ParseDatagrams(*decoded);
  ASSERT_EQ(datagrams.size(), *sent) << *decoded;

  const Datagram& first = datagrams.front();
  EXPECT_EQ(first.src_port, client_port_);
  EXPECT_EQ(first.udp_length, 8u + 1280u) << "the client's first datagram is 1280 bytes";
  ASSERT_FALSE(first.header_forms.empty());
  EXPECT_EQ(first.header_forms.front(), 1u);
  ASSERT_FALSE(first.long_types.empty());
  EXPECT_EQ(first.long_types.front(), 0u) << "the client's first packet is an Initial";

  std::set<uint64_t> frames;
  bool handshake = false;
  bool short_header = false;
  for (const Datagram& d : datagrams) {
    EXPECT_EQ(d.df, 1u) << "don't-fragment missing on datagram " << d.number;
    frames.insert(d.frame_types.begin(), d.frame_types.end());
    handshake =
        handshake || std::find(d.long_types.begin(), d.long_types.end(), 2) != d.long_types.end();
    short_header = short_header || d.HasShortHeader();
    for (uint64_t code : d.app_close_codes) EXPECT_EQ(code, kCloseCode) << "datagram " << d.number;
  }
  EXPECT_TRUE(handshake) << "no Handshake packet";
  EXPECT_TRUE(short_header) << "no 1-RTT packet";
  const auto seen = [&](uint64_t first_type, uint64_t last_type) {
    const auto it = frames.lower_bound(first_type);
    return it != frames.end() && *it <= last_type;
  };
  EXPECT_TRUE(seen(kPadding, kPadding)) << "no PADDING";
  EXPECT_TRUE(seen(kPing, kPing)) << "no PING";
  EXPECT_TRUE(seen(kAck, kAckECN)) << "no ACK";
  EXPECT_TRUE(seen(kCrypto, kCrypto)) << "no CRYPTO";
  EXPECT_TRUE(seen(kStreamFirst, kStreamLast)) << "no STREAM";
  EXPECT_TRUE(seen(kDatagram, kDatagramWithLength)) << "no DATAGRAM";

  // The client's last datagram is its close; the peer only drains after it.
  const auto last_client =
      std::find_if(datagrams.rbegin(), datagrams.rend(),
                   [&](const Datagram& d) { return d.src_port == client_port_; });
  ASSERT_NE(last_client, datagrams.rend());
  EXPECT_TRUE(last_client->HasFrame(kApplicationClose)) << "datagram " << last_client->number;
  EXPECT_EQ(last_client->app_close_codes, std::vector<uint64_t>{kCloseCode});

  // ECN starts by testing the path with ECT(0) on the first ten datagrams of 1-RTT packets of
  // each side; a datagram that coalesces long-header packets goes unmarked.
  std::map<uint16_t, int> marked;
  for (const Datagram& d : datagrams) {
    if (!d.HasOnlyShortHeaders() || marked[d.src_port] >= 10) continue;
    ++marked[d.src_port];
    EXPECT_EQ(d.ecn, 2u) << "no ECT(0) on datagram " << d.number << " from port " << d.src_port;
  }
  EXPECT_EQ(marked.size(), 2u);
}

}  // namespace
}  // namespace p2p
