#pragma once

#include <sys/socket.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/endpoint.h"
#include "base/event.h"
#include "base/signal.h"
#include "base/sync.h"
#include "quic/connection.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/handshake/token_generator.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/stateless_resetter.h"
#include "quic/testing/connection_fixture.h"
#include "quic/testing/fake_crypto_setup.h"
#include "quic/testing/keyed_crypto_setup.h"
#include "quic/testing/memory_pipe.h"

namespace quic::testing {

// A handshake driver with the real packet protection of FakeCryptoSetup and events a test
// scripts. It records what the connection tells it.
class RecordingCryptoSetup final : public KeyedCryptoSetup {
 public:
  using KeyedCryptoSetup::KeyedCryptoSetup;

  // NextEvent hands these out in order, then "no event". Transport parameters are copied.
  void QueueEvent(handshake::EventKind kind, base::Bytes data = {});
  void QueueTransportParameters(handshake::EventKind kind, const wire::TransportParameters& p);
  // Queued as the events of the next HandleMessage call.
  void OnNextMessage(std::vector<handshake::Event> events);

  void ChangeConnectionID(const protocol::ConnectionID& id) override {
    changed_conn_ids.push_back(id);
  }
  [[nodiscard]] base::Result<void> Close() override { return {}; }
  [[nodiscard]] handshake::ConnectionState ConnectionState() const override {
    handshake::ConnectionState s;
    s.Used0RTT = used_0rtt;
    return s;
  }
  [[nodiscard]] base::Result<handshake::LongHeaderOpener*> Get0RTTOpener() override {
    if (auto missing = Missing(protocol::EncryptionLevel::k0RTT)) return *missing;
    return KeyedCryptoSetup::Get0RTTOpener();
  }
  [[nodiscard]] base::Result<handshake::ShortHeaderOpener*> Get1RTTOpener() override {
    if (auto missing = Missing(protocol::EncryptionLevel::k1RTT)) return *missing;
    return KeyedCryptoSetup::Get1RTTOpener();
  }
  [[nodiscard]] base::Result<handshake::LongHeaderOpener*> GetHandshakeOpener() override {
    if (auto missing = Missing(protocol::EncryptionLevel::kHandshake)) return *missing;
    return KeyedCryptoSetup::GetHandshakeOpener();
  }
  [[nodiscard]] base::Result<base::Bytes> GetSessionTicket() override { return base::Bytes{}; }
  [[nodiscard]] base::Result<void> HandleMessage(base::ByteSpan data,
                                                 protocol::EncryptionLevel level) override;
  [[nodiscard]] handshake::Event NextEvent() override;
  void SetHandshakeConfirmed() override {}
  [[nodiscard]] base::Result<void> SetLargest1RTTAcked(protocol::PacketNumber pn) override {
    largest_1rtt_acked.push_back(pn);
    return {};
  }
  [[nodiscard]] base::Result<void> StartHandshake(const base::Context&) override { return {}; }

  bool used_0rtt = false;
  // Read keys of these levels are not yet available; taking a level out makes them available.
  std::set<protocol::EncryptionLevel> keys_pending;
  std::vector<std::pair<base::Bytes, protocol::EncryptionLevel>> messages;
  std::vector<protocol::ConnectionID> changed_conn_ids;
  std::vector<protocol::PacketNumber> largest_1rtt_acked;

 private:
  [[nodiscard]] std::optional<std::unexpected<base::Error>> Missing(
      protocol::EncryptionLevel level) const;

  std::deque<handshake::Event> events_;
  std::deque<wire::TransportParameters> params_;  // stable addresses for the events
  std::vector<handshake::Event> on_next_message_;
};

// The routing table's calls, recorded.
class RecordingRunner final : public packetHandlerManager {
 public:
  bool Add(const protocol::ConnectionID& id, std::shared_ptr<packetHandler>) override;
  void AddResetToken(const protocol::StatelessResetToken&,
                     std::shared_ptr<packetHandler>) override {}
  bool AddWithConnID(const protocol::ConnectionID&, const protocol::ConnectionID&,
                     std::shared_ptr<packetHandler>) override {
    return true;
  }
  void Close(const base::Error&) override {}
  std::shared_ptr<packetHandler> Get(const protocol::ConnectionID&) override { return nullptr; }
  std::shared_ptr<packetHandler> GetByResetToken(const protocol::StatelessResetToken&) override {
    return nullptr;
  }
  void Remove(const protocol::ConnectionID&) override {}
  void RemoveResetToken(const protocol::StatelessResetToken&) override {}
  void ReplaceWithClosed(const std::vector<protocol::ConnectionID>&, base::Bytes) override {}
  void Retire(const protocol::ConnectionID&) override {}

  [[nodiscard]] std::vector<protocol::ConnectionID> Added() const;

 private:
  mutable base::Mutex mu_;
  std::vector<protocol::ConnectionID> added_;
};

// A send queue that keeps the bytes it is given instead of writing them.
class RecordingSendQueue final : public sender {
 public:
  struct Probe {
    base::Bytes data;
    base::Endpoint addr{};
  };

  void Send(packetBuffer buf, uint16_t gso_size, protocol::ECN ecn) override;
  void SendProbe(packetBuffer buf, const base::Endpoint& addr) override;

  [[nodiscard]] std::vector<base::Bytes> Sent() const;
  [[nodiscard]] std::vector<Probe> Probes() const;
  // Raised after every Send.
  base::Signal sent_signal;

 private:
  mutable base::Mutex mu_;
  std::vector<base::Bytes> sent_;
  std::vector<Probe> probes_;
};

// What a connection's tracer was told about received packets.
class IntakeTrace {
 public:
  struct Drop {
    logging::PacketType type;
    protocol::PacketNumber pn;
    protocol::ByteCount size;
    logging::PacketDropReason reason;
    friend bool operator==(const Drop&, const Drop&) = default;
  };

  IntakeTrace();
  [[nodiscard]] std::shared_ptr<logging::ConnectionTracer> Tracer() const { return tracer_; }

  // Any task may drop packets; read these once the connection is quiet.
  [[nodiscard]] std::vector<Drop> Drops() const;
  std::vector<logging::PacketType> buffered;
  std::vector<protocol::PacketNumber> received_long;  // packet numbers, in handling order
  std::vector<protocol::PacketNumber> received_short;
  int retries = 0;
  std::vector<protocol::Version> negotiated;
  std::vector<protocol::Version> version_negotiation_offers;
  std::vector<protocol::PacketNumber> acknowledged;
  // Raised after every received packet that was handed to frame handling.
  base::Signal received_signal;

 private:
  mutable base::Mutex mu_;
  std::vector<Drop> drops_;
  std::shared_ptr<logging::ConnectionTracer> tracer_;
};

// The connection IDs of a fixture's two sides.
inline const protocol::ConnectionID kOrigDestConnID =
    protocol::ParseConnectionID(base::Bytes{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08});
inline const protocol::ConnectionID kClientConnID =
    protocol::ParseConnectionID(base::Bytes{0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8});
inline const protocol::ConnectionID kServerConnID =
    protocol::ParseConnectionID(base::Bytes{0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58});

// One connection, client or server, on a manual clock with a scripted handshake driver and a
// recording send queue, and the peer's packet protection to build packets for it. The
// handlers are called on the test thread; nothing runs the connection's loop.
class ReceiveFixture {
 public:
  // `config` is completed with populateConfig.
  explicit ReceiveFixture(protocol::Perspective perspective, const Config& config = {});
  ~ReceiveFixture();

  // The connection's own IDs and the peer's.
  [[nodiscard]] const protocol::ConnectionID& OwnConnID() const;
  [[nodiscard]] const protocol::ConnectionID& PeerConnID() const;

  // A protected long-header packet from the peer, padded so that it can be unpacked.
  [[nodiscard]] base::Bytes LongHeader(protocol::PacketType type, protocol::PacketNumber pn,
                                       base::Bytes payload,
                                       std::optional<protocol::ConnectionID> src = std::nullopt,
                                       std::optional<protocol::ConnectionID> dest = std::nullopt,
                                       uint8_t first_byte_bits = 0);
  // A protected 1-RTT packet from the peer.
  [[nodiscard]] base::Bytes ShortHeader(protocol::PacketNumber pn, base::Bytes payload);
  // The datagram as the socket layer hands it over, from `from` (the peer's address by default).
  [[nodiscard]] receivedPacket Datagram(const base::Bytes& bytes,
                                        std::optional<base::Endpoint> from = std::nullopt);
  // Transport parameters the peer would announce, consistent with the fixture's IDs.
  [[nodiscard]] wire::TransportParameters PeerParams() const;
  // The close cause recorded so far, if any.
  [[nodiscard]] std::optional<base::Error> CloseCause() const;

  const protocol::Perspective perspective;
  const base::Endpoint client_addr = Addr4(10, 0, 0, 1, 4000);
  const base::Endpoint server_addr = Addr4(10, 0, 0, 2, 443);
  base::ManualClock clock;
  Config config;
  IntakeTrace trace;
  RecordingRunner runner;
  MemoryPacketPipe pipe{client_addr, server_addr, {.DF = true}, clock};
  CountingConnIDGenerator conn_id_generator;
  std::unique_ptr<statelessResetter> resetter;
  handshake::TLSConfig tls_conf;
  handshake::TokenGenerator token_generator{handshake::TokenProtectorKey{}};
  std::unique_ptr<FakeCryptoSetup> peer_keys;
  RecordingCryptoSetup* crypto = nullptr;    // owned by the connection
  RecordingSendQueue* send_queue = nullptr;  // owned by the connection
  std::shared_ptr<connection> conn;
};

}  // namespace quic::testing
