// The transport against an independent WebSocket implementation, Debian's python3-websockets,
// run as a black box: as a client of our listener and as the server our dial reaches.

#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/testing/assert_ok.h"
#include "base/testing/command.h"
#include "p2p-stack/p2p/transport/websocket/testing/fixtures.h"

namespace p2p::websocket {
namespace {

using namespace std::chrono_literals;
using testing::capturingTransport;
using ::testing::HasSubstr;

// Debian's own python, which has the package; another one first in PATH may not.
constexpr const char* kPython = "/usr/bin/python3";

// The first argument picks the role. The client sends two messages, prints the two replies and
// closes on leaving its block; its foreign origin shows that the listener takes any. The server
// reports the server name, host and path it saw, then echoes, and ends with its first connection
// or after 30 seconds. Printing is flushed because output to a pipe is otherwise buffered, and the
// test waits for the port line while the script still runs.
constexpr const char* kPeer = R"py(
import asyncio, ssl, sys
import websockets

async def client(url, cafile):
    ctx = ssl.create_default_context(cafile=cafile) if url.startswith("wss:") else None
    async with websockets.connect(url, ssl=ctx, origin="http://elsewhere.example",
                                  compression=None) as ws:
        await ws.send(b"one")
        await ws.send(b"three")
        first = await ws.recv()
        second = await ws.recv()
        print("got", first.decode(), second.decode(), flush=True)

async def server(cert, key):
    seen = {}
    done = asyncio.Event()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.sni_callback = lambda sock, name, c: seen.update(sni=name)
    async def handler(ws, path):
        try:
            await ws.send(("sni=%s host=%s path=%s" % (
                seen.get("sni"), ws.request_headers["Host"], path)).encode())
            async for message in ws:
                await ws.send(message)
        finally:
            done.set()
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, compression=None) as s:
        print("port", s.sockets[0].getsockname()[1], flush=True)
        await asyncio.wait_for(done.wait(), 30)

if sys.argv[1] == "client":
    asyncio.run(client(sys.argv[2], sys.argv[3]))
else:
    asyncio.run(server(sys.argv[2], sys.argv[3]))
)py";

// The peer script, started with `args`; its output gathers in `output`.
struct PythonPeer {
  explicit PythonPeer(std::vector<std::string> args) {
    // After -c and the script, the first of `args` becomes sys.argv[1]. Standard error is captured
    // too, so a Python traceback shows in the failure messages.
    std::vector<std::string> argv = {kPython, "-c", kPeer};
    argv.insert(argv.end(), args.begin(), args.end());
    auto spawned =
        base::testing::SpawnWithOutput(argv, base::testing::CapturedOutput::kStdoutAndStderr);
    EXPECT_TRUE(spawned.has_value()) << spawned.error();
    if (spawned) child = std::move(*spawned);
  }
  // Reaps the child when a failed assertion left the test early; Exit sets the pid to -1, so it is
  // not waited for twice.
  ~PythonPeer() {
    if (child.pid > 0) {
      (void)Exit();
    }
  }
  // Reads until `text` shows in the output.
  bool AwaitOutput(std::string_view text) {
    // One deadline covers the whole wait, however many reads it takes.
    const base::Time deadline = base::RealClock().Now() + 20s;
    while (output.find(text) == std::string::npos) {
      auto more = base::testing::ReadOutput(child.output.get(), deadline, output);
      if (!more || !*more) return false;
    }
    return true;
  }
  // Reads what is left and waits for the exit; its status.
  int Exit() {
    // The output is drained before the wait: a child blocked on a full pipe would never exit.
    while (true) {
      auto more =
          base::testing::ReadOutput(child.output.get(), base::RealClock().Now() + 20s, output);
      if (!more || !*more) break;
    }
    const int status = base::testing::WaitForExit(child.pid);
    child.pid = -1;
    return status;
  }

  base::testing::OutputChild child;
  std::string output;
};

// A single read, so the result shows where a message ends; an error comes back as text and appears
// in the failed comparison.
std::string Read(network::RawConn& conn) {
  std::vector<uint8_t> buf(100);
  auto n = conn.Read(buf);
  if (!n) return "error: " + n.error().Message();
  return {buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)};
}

TEST(WebsocketPythonPeerTest, ItsClientReachesOurListener) {
  ASSERT_TRUE(base::testing::RunCommand({kPython, "-c", "import websockets"}).has_value())
      << "python3-websockets is missing: run scripts/setup";
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "/tls/ws" : "/ws");
    capturingTransport ours(testing::TestTLSOptions());
    auto listener = ours.Listen(secure ? "/ip4/127.0.0.1/tcp/0/tls/ws" : "/ip4/127.0.0.1/tcp/0/ws");
    // The path and query are arbitrary on purpose: the listener accepts any.
    const std::string url = fmt::format("{}://127.0.0.1:{}/any/path?q=1", secure ? "wss" : "ws",
                                        testing::ListenEndpoint(*listener).Port());
    // The certificate file is passed in both rounds, but the script loads it only for a wss URL,
    // as the authority it trusts.
    PythonPeer peer({"client", url, testing::TestCertificate().cert_file});
    auto conn = listener->Accept();
    ASSERT_OK(conn);
    EXPECT_EQ(Read(**conn), "one");
    EXPECT_EQ(Read(**conn), "three");
    ASSERT_OK((*conn)->Write(testing::Bytes("alpha")));
    ASSERT_OK((*conn)->Write(testing::Bytes("beta")));
    // Its close is our end of the stream.
    std::vector<uint8_t> buf(10);
    // The script closes with the normal code, which the stream reports as end of file; a code that
    // signals trouble would come back as an error with its number.
    auto end = (*conn)->Read(buf);
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().Is(base::kEOF)) << end.error();
    const int status = peer.Exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << peer.output;
    EXPECT_THAT(peer.output, HasSubstr("got alpha beta"));
    ASSERT_OK((*conn)->Close());
  }
}

TEST(WebsocketPythonPeerTest, OurDialNamesTheServerToIt) {
  const testing::testCertificate& cert = testing::TestCertificate();
  PythonPeer peer({"server", cert.cert_file, cert.key_file});
  // Waits for the line's end, as the port's digits could arrive in pieces.
  ASSERT_TRUE(peer.AwaitOutput("\n")) << peer.output;
  ASSERT_TRUE(peer.output.starts_with("port ")) << peer.output;
  // Skips the five characters of "port ": in "port 40123\n" the newline is at 10, so 10 - 5 = 5
  // characters are taken, "40123".
  const std::string port = peer.output.substr(5, peer.output.find('\n') - 5);

  capturingTransport ours(testing::TestTLSOptions());
  // The address connects to localhost, while the sni part supplies the name to present, so the two
  // cannot be confused in the answer.
  auto conn = ours.DialConn(fmt::format("/dns4/localhost/tcp/{}/tls/sni/example.org/ws", port));
  ASSERT_OK(conn);
  // The host header keeps the port, but the TLS server name is the host alone.
  EXPECT_EQ(Read(**conn), fmt::format("sni=example.org host=example.org:{} path=/", port));
  ASSERT_OK((*conn)->Write(testing::Bytes("echo me")));
  EXPECT_EQ(Read(**conn), "echo me");
  // Must come before Exit: the close ends the script's message loop and lets it finish, where it
  // would otherwise wait for its own time-out.
  ASSERT_OK((*conn)->Close());
  const int status = peer.Exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << peer.output;
}

}  // namespace
}  // namespace p2p::websocket
