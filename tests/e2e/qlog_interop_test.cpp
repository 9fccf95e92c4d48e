/*
 * Checks that the qlog header written here names the same format and version as the one ngtcp2
 * writes. The test makes a certificate, starts gtlsserver on a free loopback port and runs
 * gtlsclient against it with a trace directory. It then parses the first record of that trace and
 * of a header built in this process, and compares two fields.
 */
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/find_program.h"
#include "base/testing/command.h"
#include "base/testing/temp_dir.h"
#include "base/unique_fd.h"
#include "quic/qlog/trace.h"

namespace {

// The first record of a JSON text sequence, parsed.
nlohmann::json FirstRecord(const std::string& text) {
  EXPECT_FALSE(text.empty());
  // The null value returned here contains no keys, so the caller's check for a key fails as well.
  if (text.empty() || text[0] != quic::qlog::kRecordSeparator) {
    ADD_FAILURE() << "the trace does not begin with a record separator";
    return nlohmann::json();
  }
  const size_t end = text.find('\n');
  // Skips the separator at index 0 and stops before the newline: with the newline at index 8, the
  // 7 characters from index 1 are parsed. Without a newline the count stays npos, which takes the
  // rest.
  return nlohmann::json::parse(text.substr(1, end == std::string::npos ? end : end - 1));
}

// A file that can't be opened reads as empty, which FirstRecord reports as a failure.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A UDP port on the loopback that was free a moment ago.
uint16_t FreeUdpPort() {
  // Binding to port 0 lets the system choose, and getsockname reads the choice back. The socket
  // closes on return so that the server can bind the port; 0 means failure.
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

TEST(QlogInteropTest, HeaderNamesTheSameFormatAndVersionAsNgtcp2) {
  const std::optional<std::string> client = base::FindProgram("gtlsclient");
  const std::optional<std::string> server = base::FindProgram("gtlsserver");
  if (!client || !server) {
    const char* ci = std::getenv("CI");
    // With CI set and not empty, missing programs fail the test, so it can't drop out unnoticed
    // there; elsewhere it is skipped.
    if (ci != nullptr && *ci != '\0') {
      FAIL() << "gtlsclient/gtlsserver missing: scripts/setup installs ngtcp2-client and "
                "ngtcp2-server";
    }
    GTEST_SKIP() << "gtlsclient/gtlsserver missing (packages ngtcp2-client, ngtcp2-server): "
                    "run scripts/setup";
  }

  base::testing::TempDir tmp;
  const std::string key = tmp.Join("key.pem");
  const std::string cert = tmp.Join("cert.pem");
  // Self-signed, with an unencrypted key (-nodes) so that no passphrase is asked for.
  auto made = base::testing::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                                         "-out", cert, "-days", "1", "-subj", "/CN=localhost"});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const uint16_t port = FreeUdpPort();
  ASSERT_NE(port, 0);
  const std::string port_text = std::to_string(port);

  auto srv = base::testing::SpawnWithOutput({*server, "-q", "127.0.0.1", port_text, key, cert},
                                            base::testing::CapturedOutput::kStderr);
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  const std::string qlog_dir = tmp.Join("qlog");
  std::filesystem::create_directory(qlog_dir);
  // The client resends its first packet until the server is up.
  auto run = base::testing::RunCommand({*client, "-q", "--exit-on-all-streams-close",
                                        "--qlog-dir=" + qlog_dir, "127.0.0.1", port_text,
                                        "https://127.0.0.1:" + port_text + "/"});
  ::kill(srv->pid, SIGTERM);
  // The server is stopped and reaped before the client's result is asserted, since a failed ASSERT
  // returns at once and would leave it running.
  base::testing::WaitForExit(srv->pid);
  ASSERT_TRUE(run.has_value()) << run.error().Message();

  std::optional<std::filesystem::path> trace_file;
  // The directory is new and only the client was given it, so an entry found here is its trace.
  for (const auto& e : std::filesystem::directory_iterator(qlog_dir)) trace_file = e.path();
  ASSERT_TRUE(trace_file.has_value()) << "the client wrote no trace in " << qlog_dir;
  const nlohmann::json theirs = FirstRecord(ReadFile(*trace_file));

  quic::qlog::trace tr;
  // Matches the side that wrote the other trace.
  tr.VantagePoint.Type = "client";
  const nlohmann::json ours = FirstRecord(quic::qlog::HeaderRecord(tr, quic::qlog::CodeVersion()));
  for (const char* key_name : {"qlog_format", "qlog_version"}) {
    SCOPED_TRACE(key_name);
    // Checked first because at() throws on a missing key, while this prints the header that lacks
    // it.
    ASSERT_TRUE(theirs.contains(key_name)) << theirs.dump();
    EXPECT_EQ(ours.at(key_name), theirs.at(key_name));
  }
}

}  // namespace
