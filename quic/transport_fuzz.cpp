// Feeds datagrams through a Transport's routing and its server's decision chain; connections
// are fakes that end at once. The first input byte picks a well-formed datagram that the rest of
// the input is laid over (so small inputs reach the deep steps); the raw input goes in as well.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/wire/testing/fuzz_seed.h"
#include "quic/testing/crafted_packets.h"
#include "quic/testing/fake_quic_conn.h"
#include "quic/testing/scripted_conn.h"
#include "quic/transport.h"
#include "quic/udp_socket.h"

namespace {

// A Transport with a listening server; rebuilt now and then so that state stays bounded.
struct FuzzEnv {
  explicit FuzzEnv(int variant) {
    quic::newConnection =
        [](quic::serverConnArgs args) -> base::Result<std::shared_ptr<quic::quicConn>> {
      auto conn = std::make_shared<quic::testing::FakeQuicConn>(args.ctx, args.cancel, nullptr);
      conn->End(base::Error("fuzz: done"));
      return conn;
    };
    transport.Conn = conn;
    transport.StatelessResetKey = quic::StatelessResetKey{};
    if (variant % 2 == 1) {
      transport.VerifySourceAddress = [](const base::Endpoint&) { return true; };
    }
    if (variant % 3 == 1) {
      (void)transport.ListenEarly(&tls, nullptr);
    } else {
      (void)transport.Listen(&tls, nullptr);
    }
  }

  std::shared_ptr<quic::testing::ScriptedConn> conn =
      std::make_shared<quic::testing::ScriptedConn>(*base::Endpoint::FromIP("127.0.0.1", 4433));
  quic::handshake::TLSConfig tls;
  quic::Transport transport;
};

constexpr int kInputsPerEnv = 256;

std::vector<base::Bytes> Seeds() {
  const quic::protocol::ConnectionID dest = quic::protocol::GenerateConnectionID(8);
  const quic::protocol::ConnectionID src = quic::protocol::GenerateConnectionID(4);
  return {
      quic::testing::ClientInitial(dest, src, {}, 1200),
      quic::testing::ClientInitial(dest, src, base::Bytes(40, 7), 1250),
      quic::testing::ZeroRTTPacket(dest, src, 200),
      quic::testing::UnknownVersionPacket(0x0a0a0a0a, dest.Span(), base::Bytes(30, 3), 1200),
      quic::testing::ShortHeaderPacket(quic::protocol::GenerateConnectionID(4), 60),
  };
}

std::unique_ptr<FuzzEnv> env;

}  // namespace

// The Transport's tasks stop before the static values they use are destroyed.
extern "C" void FuzzTargetTearDown() { env.reset(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int inputs = 0;
  if (inputs % kInputsPerEnv == 0) {
    env.reset();
    env = std::make_unique<FuzzEnv>(inputs / kInputsPerEnv);
  }
  ++inputs;
  static const std::vector<base::Bytes> seeds = Seeds();
  const base::Endpoint from = *base::Endpoint::FromIP("127.0.0.2", 5555);
  const base::ByteSpan input(data, size);
  if (!input.empty()) {
    const base::Bytes& seed = seeds[input[0] % seeds.size()];
    env->conn->Deliver(quic::wire::testing::OverlayOnSeed(seed, input.subspan(1)), from);
  }
  env->conn->Deliver(input, from);
  return 0;
}
