// Feeds arbitrary datagrams into a server connection, arbitrary payloads inside packets the peer
// protected correctly, and arbitrary payloads straight into frame handling. Errors are fine (they
// close the connection); a crash or a stop of the process is not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quic/connection.h"
#include "quic/testing/connection_peer.h"
#include "quic/testing/receive_fixture.h"

namespace quic {
namespace {

// A long header's Length field holds at most 16383; stay well inside one packet.
constexpr size_t kMaxPayload = 1200;

constexpr protocol::EncryptionLevel kLevels[] = {
    protocol::EncryptionLevel::kInitial, protocol::EncryptionLevel::kHandshake,
    protocol::EncryptionLevel::k0RTT, protocol::EncryptionLevel::k1RTT};

void Drain(testing::ReceiveFixture& f) {
  while (!connectionPeer::ReceivedPackets(*f.conn).Empty()) {
    if (!f.conn->handlePackets()) return;
  }
}

}  // namespace
}  // namespace quic

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quic;
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const base::Bytes input(data + 1, data + size);
  const base::Bytes payload(
      input.begin(), input.begin() + static_cast<ptrdiff_t>(std::min(input.size(), kMaxPayload)));
  quic::Config config;
  config.EnableDatagrams = (mode & 0x10) != 0;
  testing::ReceiveFixture f(protocol::Perspective::kServer, config);
  connectionPeer::HandshakeComplete(*f.conn) = (mode & 0x20) != 0;
  switch (mode & 0x03) {
    case 0:
      f.conn->handlePacket(f.Datagram(input));
      Drain(f);
      break;
    case 1: {
      const protocol::PacketType type =
          (mode & 0x04) != 0 ? protocol::PacketType::kHandshake : protocol::PacketType::kInitial;
      f.conn->handlePacket(f.Datagram(f.LongHeader(type, mode >> 6, payload)));
      Drain(f);
      break;
    }
    case 2:
      f.conn->handlePacket(f.Datagram(f.ShortHeader(mode >> 6, payload)));
      Drain(f);
      break;
    default: {
      base::Bytes frames = input;
      (void)f.conn->handleFrames(frames, f.OwnConnID(), kLevels[(mode >> 2) & 0x03], nullptr,
                                 f.clock.Now());
      break;
    }
  }
  return 0;
}
