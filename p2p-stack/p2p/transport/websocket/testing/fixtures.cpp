/*
 * Drives the WebSocket transport from both ends in tests. The capturing pair runs the transport's
 * real Dial and Listen but stops them at the upgrade step, where the raw connection or raw
 * listener is stored for the test to collect. The raw client speaks the protocol by hand over a
 * TCP connection: the upgrade request goes first and its answer must be read to the end before
 * frames are exchanged. The certificate is generated on first use and shared by whoever asks for
 * TLS options later in the process.
 */
#include "p2p-stack/p2p/transport/websocket/testing/fixtures.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/full_io.h"
#include "base/testing/command.h"
#include "p2p-stack/core/network/net_addr.h"

namespace p2p::websocket::testing {
namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

base::Result<std::shared_ptr<network::CapableConn>> capturingUpgrader::Upgrade(
    const base::Context& /*ctx*/, network::Transport& /*transport*/,
    std::shared_ptr<network::RawConn> conn, network::Direction dir, const peer::ID& expected,
    std::shared_ptr<network::ConnManagementScope> /*scope*/) {
  // The stored reference keeps the connection alive after the error below makes Dial give up on
  // it.
  upgrades.push_back({.conn = std::move(conn), .dir = dir, .peer = expected});
  return std::unexpected(base::Error("captured"));
}

std::shared_ptr<network::Listener> capturingUpgrader::UpgradeListener(
    network::Transport& /*transport*/, std::shared_ptr<network::RawListener> raw) {
  // Kept until capturingTransport::Listen takes it out; the null returned here is only wrapped by
  // the transport's own listener, which that function drops.
  listener = std::move(raw);
  return nullptr;
}

capturingTransport::capturingTransport(std::vector<Option> opts) {
  auto t = New(upgrader, nullptr, nullptr, std::move(opts));
  EXPECT_TRUE(t.has_value()) << t.error();
  transport = *t;
}

std::shared_ptr<network::RawListener> capturingTransport::Listen(std::string_view addr) {
  auto l = transport->Listen(*multiaddr::Multiaddr::Parse(addr));
  EXPECT_TRUE(l.has_value()) << l.error();
  // Swapping in null hands the raw listener over once, so a later Listen cannot return the one
  // from an earlier call.
  return std::exchange(upgrader->listener, nullptr);
}

// Dial fails even when it works, since the upgrader refuses each connection. Success is therefore
// judged by whether a connection was captured; with none, the dial broke off before the upgrade
// and its own error is the one to report.
base::Result<std::shared_ptr<network::RawConn>> capturingTransport::DialConn(
    std::string_view addr) {
  auto parsed = multiaddr::Multiaddr::Parse(addr);
  if (!parsed) return std::unexpected(parsed.error());
  auto dialled = transport->Dial(base::Background(), *parsed, peer::ID());
  if (upgrader->upgrades.empty()) return std::unexpected(dialled.error());
  auto conn = upgrader->upgrades.back().conn;
  // Emptied for the next call: a leftover entry would make a dial that failed early look like a
  // success. `conn` holds its own reference by now.
  upgrader->upgrades.clear();
  return conn;
}

base::Result<std::unique_ptr<rawClient>> rawClient::Send(const base::Endpoint& to,
                                                         std::string_view request) {
  auto conn = network::DialTcp(base::Background(), to);
  if (!conn) return std::unexpected(conn.error());
  auto ok = base::WriteFull(
      **conn, base::ByteSpan(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  if (!ok) return std::unexpected(ok.error());
  return std::unique_ptr<rawClient>(new rawClient(std::move(*conn)));
}

base::Result<std::unique_ptr<rawClient>> rawClient::Connect(
    const base::Endpoint& to, std::string_view path, const std::vector<std::string>& headers) {
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n",
      path, to.String());
  for (const std::string& h : headers) request += h + "\r\n";
  request += "\r\n";
  auto client = Send(to, request);
  if (!client) return client;
  auto status = (*client)->ReadStatus();
  if (!status) return std::unexpected(status.error());
  // The whole status line has to match, so a refusal such as 403 comes back as an error that
  // quotes it.
  if (*status != "HTTP/1.1 101 Switching Protocols") {
    return std::unexpected(base::Error(fmt::format("not upgraded: {}", *status)));
  }
  return client;
}

base::Result<std::string> rawClient::ReadStatus() {
  std::string head;
  uint8_t c = 0;
  // Reads one byte at a time up to the blank line that ends the headers. A larger read could
  // swallow the start of a frame that the server sent right behind its answer, and ReadFrame would
  // then begin in the middle of it.
  while (!head.ends_with("\r\n\r\n")) {
    if (auto ok = base::ReadFull(*conn_, std::span(&c, 1)); !ok) return std::unexpected(ok.error());
    head.push_back(static_cast<char>(c));
  }
  return head.substr(0, head.find("\r\n"));
}

// Payloads under 126 bytes carry their length in the second byte, longer ones in two further
// bytes, which reach to 65535. Text "Hi" becomes 81 82, the mask 12 34 56 78, then 5a 5d (0x48 ^
// 0x12, 0x69 ^ 0x34).
base::Result<void> rawClient::SendFrame(uint8_t opcode, std::string_view payload) {
  std::vector<uint8_t> out{static_cast<uint8_t>(0x80 | opcode)};
  if (payload.size() < 126) {
    out.push_back(static_cast<uint8_t>(0x80 | payload.size()));
  } else {
    // 126 announces a 16-bit big-endian length: 300 bytes are written as fe 01 2c.
    out.push_back(0x80 | 126);
    out.push_back(static_cast<uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<uint8_t>(payload.size()));
  }
  const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  out.insert(out.end(), mask, mask + 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    out.push_back(static_cast<uint8_t>(payload[i]) ^ mask[i % 4]);
  }
  return base::WriteFull(*conn_, out);
}

base::Result<void> rawClient::SendClose(std::optional<uint16_t> code, std::string_view text) {
  std::string payload;
  // The code goes first, high byte before low: 1000 is 03 e8. Without a code `text` is ignored,
  // because a close payload has to start with one.
  if (code) {
    payload.push_back(static_cast<char>(*code >> 8));
    payload.push_back(static_cast<char>(*code & 0xff));
    payload += text;
  }
  if (auto ok = SendFrame(kClose, payload); !ok) return ok;
  // Done sending, as a client that closes also ends its stream.
  return conn_->CloseWrite();
}

base::Result<frame> rawClient::ReadFrame() {
  uint8_t head[2];
  if (auto ok = base::ReadFull(*conn_, head); !ok) return std::unexpected(ok.error());
  frame f{.opcode = static_cast<uint8_t>(head[0] & 0x0f), .payload = {}};
  // The low seven bits are the length itself up to 125; 126 means that two length bytes follow,
  // 127 that eight do. A head of 82 7e 01 2c is thus a binary frame of 300 bytes. The FIN bit is
  // not passed on, so fragments come back as separate frames.
  uint64_t len = head[1] & 0x7f;
  if (len >= 126) {
    std::vector<uint8_t> ext(len == 126 ? 2 : 8);
    if (auto ok = base::ReadFull(*conn_, ext); !ok) return std::unexpected(ok.error());
    len = 0;
    for (uint8_t b : ext) len = len << 8 | b;
  }
  f.payload.resize(len);
  if (auto ok = base::ReadFull(*conn_, f.payload); !ok) return std::unexpected(ok.error());
  return f;
}

const testCertificate& TestCertificate() {
  // The static initialiser runs the command once, even with concurrent first callers. Directory
  // and certificate live on the heap and are not destroyed, so the files and the returned
  // reference stay valid until the process ends.
  static const testCertificate& cert = *[] {
    static base::testing::TempDir& dir = *new base::testing::TempDir();
    auto* made = new testCertificate{.cert_pem = "",
                                     .key_pem = "",
                                     .cert_file = dir.Join("cert.pem"),
                                     .key_file = dir.Join("key.pem")};
    auto ran = base::testing::RunCommand(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=example.org", "-addext",
         "subjectAltName=DNS:example.org,DNS:localhost,IP:127.0.0.1", "-keyout", made->key_file,
         "-out", made->cert_file});
    EXPECT_TRUE(ran.has_value()) << ran.error();
    made->cert_pem = ReadFile(made->cert_file);
    made->key_pem = ReadFile(made->key_file);
    return made;
  }();
  return cert;
}

std::vector<Option> TestTLSOptions() {
  const testCertificate& cert = TestCertificate();
  // The certificate is self-signed, so it serves as its own root: the same PEM is trusted by the
  // dialling side and presented by the listening side.
  return {WithTLSClientConfig({.RootCAs = cert.cert_pem}),
          WithTLSConfig({.CertificateChain = cert.cert_pem, .PrivateKey = cert.key_pem})};
}

Node::Node(std::vector<Option> opts, std::shared_ptr<tcpreuse::ConnMgr> shared_tcp)
    : id(identity.id), upgrader(identity.upgrader) {
  // The null resource manager makes New fall back to one that does nothing.
  auto t = New(upgrader, nullptr, std::move(shared_tcp), std::move(opts));
  EXPECT_TRUE(t.has_value()) << t.error();
  transport = *t;
}

base::Endpoint ListenEndpoint(const network::RawListener& l) {
  auto e = network::ParseHostPort(l.Addr().Address);
  EXPECT_TRUE(e.has_value()) << l.Addr().Address;
  return *base::Endpoint::FromIP("127.0.0.1", e ? e->Port() : 0);
}

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace p2p::websocket::testing
