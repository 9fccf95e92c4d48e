// Feeds arbitrary bytes to identify's part reader and applies whatever message it yields: every
// input must end in a clean error or a message applied within the limits, never a crash.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "p2p-stack/core/network/testing/bytes_source.h"
#include "p2p-stack/p2p/net/connmgr/testing/fake_conn.h"
#include "p2p-stack/p2p/protocol/identify/id.h"
#include "p2p-stack/p2p/protocol/identify/testing/stub_host.h"
#include "p2p-stack/p2p/protocol/identify/wire.h"

namespace p2p::identify {
namespace {

// Reads are served from the fuzz input, and every other call reports success without doing
// anything, so what ReadIdentifyMsg returns depends on the bytes and not on a simulated transport
// failure.
class BytesStream final : public network::MuxedStream {
 public:
  explicit BytesStream(base::ByteSpan data) : source_(data) {}
  base::Result<void> Close() override { return {}; }
  base::Result<void> CloseRead() override { return {}; }
  base::Result<void> CloseWrite() override { return {}; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return source_.Read(buf); }
  base::Result<void> Reset() override { return {}; }
  base::Result<void> ResetWithError(network::StreamErrorCode) override { return {}; }
  base::Result<void> SetDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<void> SetReadDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<void> SetWriteDeadline(std::optional<base::Time>) override { return {}; }
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return data.size(); }

 private:
  network::testing::BytesSource source_;
};

// The members are initialised in declaration order and build on one another: ids needs host, and
// conn needs remote and host->net. Keep that order when adding a field.
struct Fixture {
  std::shared_ptr<testing::StubHost> host = std::make_shared<testing::StubHost>();
  // The service is never started here; the fuzz target calls consumeMessage directly, on the
  // fuzzer's own thread.
  std::shared_ptr<idService> ids = NewIDService(host, {DisableObservedAddrManager()}).value();
  peer::ID remote = testing::NewIdentity().id;
  std::shared_ptr<connmgr::testing::FakeConn> conn = std::make_shared<connmgr::testing::FakeConn>(
      remote, *multiaddr::Multiaddr::Parse("/ip4/10.0.0.1/udp/1/quic-v1"),
      connmgr::testing::FakeConnOptions{}, nullptr, *host->net);
};

}  // namespace
}  // namespace p2p::identify

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made on the first input and never freed, so later inputs meet the same host, service and
  // connection. A failure may therefore depend on the inputs that ran before it.
  static auto& fx = *new p2p::identify::Fixture;
  p2p::identify::BytesStream s(std::span(data, size));
  auto mes = p2p::identify::ReadIdentifyMsg(s);
  // A read error is an accepted outcome for arbitrary bytes, so the input ends here and nothing is
  // applied.
  if (!mes) return 0;
  // A message may be merged from several parts, so its bound is the number of parts times the size
  // of one, not the size of one alone.
  if (mes->ByteSizeLong() > p2p::identify::kMaxParts * p2p::identify::kMaxMessageSize) std::abort();
  // The parity of the input's length picks the last argument: 4 bytes pass true, 5 pass false.
  // Both ways are reached without taking a byte away from the message.
  fx.ids->consumeMessage(*mes, fx.conn, size % 2 == 0);
  // Checked after each applied message, so the limit has to hold for the remote's whole address
  // list and not just for what this input brought.
  if (fx.host->peers->Addrs(fx.remote).size() > p2p::identify::kConnectedPeerMaxAddrs) std::abort();
  return 0;
}
