#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/event.h"
#include "base/task.h"
#include "quic/config.h"
#include "quic/connection.h"
#include "quic/connection_id_generator.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/handshake/token_generator.h"
#include "quic/packet_handler_map.h"
#include "quic/stateless_resetter.h"
#include "quic/testing/datagram_reader.h"
#include "quic/testing/fake_crypto_setup.h"
#include "quic/testing/fake_send_conn.h"
#include "quic/testing/fake_sent_packet_handler.h"
#include "quic/testing/packer_fixture.h"
#include "quic/testing/scripted_crypto_setup.h"

namespace quic::testing {

// IDs of `len` bytes (8 by default) counting up from 0xa0…01.
class CountingConnIDGenerator final : public ConnectionIDGenerator {
 public:
  explicit CountingConnIDGenerator(int len = 8) : len_(len) {}
  [[nodiscard]] int ConnectionIDLen() const override { return len_; }
  [[nodiscard]] base::Result<protocol::ConnectionID> GenerateConnectionID() override;

 private:
  const int len_;
  std::atomic<uint8_t> next_{1};
};

// One connection over fakes: a recording socket view, a scripted handshake driver with real
// keys (its peer's keys read what the connection wrote), the real routing table and send
// queue, a manual clock; optionally scripted loss recovery or a send queue of the test's own.
// The connection's own ID (kOwnConnID) is routed to it, as the server or the Transport would.
class ConnectionFixture {
 public:
  struct Options {
    protocol::Perspective perspective = protocol::Perspective::kServer;
    Config config{};  // completed by populateConfig
    connCapabilities capabilities{.DF = true, .GSO = false, .ECN = true};
    bool scripted_loss_recovery = false;
    std::function<std::unique_ptr<sender>(sendConn&)> send_queue{};
    std::shared_ptr<logging::ConnectionTracer> tracer{};
    utils::Logger logger{};
    // Keys the driver hands out; the others are not yet available.
    std::vector<protocol::EncryptionLevel> levels{
        protocol::EncryptionLevel::kInitial, protocol::EncryptionLevel::kHandshake,
        protocol::EncryptionLevel::k0RTT, protocol::EncryptionLevel::k1RTT};
    // Handed out by the driver's NextEvent, in order.
    std::vector<handshake::Event> events{};
  };

  // The destination ID of the client's first Initial, from which both derive Initial keys.
  static inline const protocol::ConnectionID kInitialDestConnID = kRFCDestConnID;
  static inline const protocol::ConnectionID kOwnConnID =
      protocol::ParseConnectionID(base::testing::FromHex("0102030405060708"));
  // The server's destination: the client's source ID.
  static inline const protocol::ConnectionID kClientSrcConnID =
      protocol::ParseConnectionID(base::testing::FromHex("1112131415161718"));

  explicit ConnectionFixture(Options options);
  // Ends a connection that still runs.
  ~ConnectionFixture();

  // Runs `run` on a task of its own.
  void Start();
  // Real time only as a watchdog; true once `run` returned.
  [[nodiscard]] bool WaitEnded(base::Duration watchdog = base::seconds(10)) const {
    return ended_.WaitFor(watchdog);
  }
  // What `run` returned; only after WaitEnded.
  [[nodiscard]] const base::Error& RunResult() const { return *result_; }
  // Every packet of every datagram written so far, read with the peer's keys.
  [[nodiscard]] std::vector<DatagramReader::Packet> WrittenPackets();
  // Moves the clock to `t` until `done` (given a real-time wait) holds. Setting it again runs a
  // timer the loop armed for an instant the clock passed while it was moving: the loop reads
  // the time, then arms, and the clock may move in between.
  template <typename Done>
  [[nodiscard]] bool SetClockUntil(base::Time t, Done done) {
    for (int i = 0; i < 200; ++i) {
      clock.Set(t);
      if (done(base::milliseconds(50))) return true;
    }
    return false;
  }
  // Queues a DATAGRAM frame of `len` bytes, as the application's SendDatagram does.
  void QueueDatagram(size_t len);

  base::ManualClock clock;
  CryptoPair keys = MakeCryptoPair(kInitialDestConnID);
  FakeCryptoSetup& peer_keys;
  ScriptedCryptoSetup* driver = nullptr;  // owned by the connection
  FakeSentPacketHandler* loss = nullptr;  // owned by the connection; with scripted loss recovery
  std::shared_ptr<FakeSendConn> conn;
  std::unique_ptr<packetHandlerMap> routing;
  std::shared_ptr<connection> c;
  // Parameters the driver was built with.
  std::optional<wire::TransportParameters> params;

 private:
  CountingConnIDGenerator id_generator_;
  std::unique_ptr<statelessResetter> resetter_;
  handshake::TokenGenerator token_generator_{handshake::TokenProtectorKey{}};
  handshake::TLSConfig tls_;
  Config config_;
  std::unique_ptr<base::Task> task_;
  std::optional<base::Error> result_;
  base::Event ended_;
};

}  // namespace quic::testing
