/*
 * Builds one real connection on top of fakes and gives a test access to both of its ends. The
 * constructor splits a key pair: the connection's half goes into a scripted handshake driver that
 * the connection takes over, while the other half stays in the fixture to read what the connection
 * wrote. A test then either leaves the loop unstarted and works on the connection directly, or
 * calls Start, waits for the end event and reads the stored result. The destructor copes with
 * both, and with a loop that has already returned.
 */
#include "quic/testing/connection_fixture.h"

#include <utility>

#include "quic/internal/handshake/crypto_errors.h"
#include "quic/internal/wire/datagram_frame.h"
#include "quic/testing/connection_peer.h"

namespace quic::testing {

// The last byte is a uint8_t counter, so IDs repeat after 256 calls. With the default length the
// first is a0 00 00 00 00 00 00 01. At length 1 the counter overwrites the 0xa0 marker.
base::Result<protocol::ConnectionID> CountingConnIDGenerator::GenerateConnectionID() {
  base::Bytes bytes(static_cast<size_t>(len_), 0);
  // Must precede the writes below, since front() and back() need at least one byte.
  if (len_ == 0) return protocol::ParseConnectionID(bytes);
  bytes.front() = 0xa0;
  bytes.back() = next_++;
  return protocol::ParseConnectionID(bytes);
}

// The initializers depend on the order of the fields: keys is declared before peer_keys, and clock
// before conn and routing. peer_keys refers to the key object itself, not to the pointer that
// holds it.
ConnectionFixture::ConnectionFixture(Options options)
    : peer_keys(options.perspective == protocol::Perspective::kClient ? *keys.server
                                                                      : *keys.client),
      conn(std::make_shared<FakeSendConn>(options.capabilities, clock)),
      routing(newPacketHandlerMap([](closePacket) {}, utils::Logger(), clock)),
      resetter_(*newStatelessResetter(StatelessResetKey{})),
      config_(populateConfig(&options.config)) {
  const bool client = options.perspective == protocol::Perspective::kClient;
  // Only the connection's own half leaves the pair. The other must stay in keys, because peer_keys
  // refers to it.
  std::unique_ptr<FakeCryptoSetup> own_keys =
      client ? std::move(keys.client) : std::move(keys.server);
  for (auto level : {protocol::EncryptionLevel::kInitial, protocol::EncryptionLevel::kHandshake,
                     protocol::EncryptionLevel::k0RTT, protocol::EncryptionLevel::k1RTT}) {
    if (std::find(options.levels.begin(), options.levels.end(), level) == options.levels.end()) {
      own_keys->SetKeyError(level, handshake::ErrKeysNotYetAvailable());
    }
  }
  // The raw pointer is taken while the driver is still held here; afterwards the connection owns
  // it, so driver is valid only as long as the connection is.
  auto scripted = std::make_unique<ScriptedCryptoSetup>(std::move(own_keys));
  for (handshake::Event& ev : options.events) scripted->Queue(std::move(ev));
  driver = scripted.get();

  connectionParts parts;
  // Captures the local scripted by reference and moves out of it, so it has to be called before
  // this constructor returns, and only once.
  parts.cryptoSetup =
      [this, &scripted](const wire::TransportParameters& p,
                        utils::RTTStats&) -> base::Result<std::unique_ptr<handshake::CryptoSetup>> {
    params = p;
    return std::unique_ptr<handshake::CryptoSetup>(std::move(scripted));
  };
  parts.sendQueue = std::move(options.send_queue);
  if (options.scripted_loss_recovery) {
    // Without scripted loss recovery this factory stays unset and loss remains null.
    parts.ackHandlers = [this](utils::RTTStats&) {
      auto sent = std::make_unique<FakeSentPacketHandler>();
      loss = sent.get();
      return ackhandler::AckHandlers{.sent = std::move(sent),
                                     .received = std::make_unique<FakeAckSource>()};
    };
  }

  base::Result<std::shared_ptr<connection>> made;
  if (client) {
    made = connection::newClientConnection(clientConnArgs{.ctx = base::Background(),
                                                          .conn = conn,
                                                          .runner = routing.get(),
                                                          .destConnID = kInitialDestConnID,
                                                          .srcConnID = kOwnConnID,
                                                          .connIDGenerator = &id_generator_,
                                                          .resetter = resetter_.get(),
                                                          .config = &config_,
                                                          .tlsConf = &tls_,
                                                          .tracer = options.tracer,
                                                          .logger = options.logger,
                                                          .version = protocol::kVersion1,
                                                          .clock = &clock},
                                           std::move(parts));
  } else {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // The original and the client's destination ID are equal and no Retry source is given, as for
    // a handshake without a Retry.
    made = connection::newServerConnection(serverConnArgs{.ctx = ctx,
                                                          .cancel = cancel,
                                                          .conn = conn,
                                                          .runner = routing.get(),
                                                          .origDestConnID = kInitialDestConnID,
                                                          .retrySrcConnID = std::nullopt,
                                                          .clientDestConnID = kInitialDestConnID,
                                                          .destConnID = kClientSrcConnID,
                                                          .srcConnID = kOwnConnID,
                                                          .connIDGenerator = &id_generator_,
                                                          .resetter = resetter_.get(),
                                                          .config = &config_,
                                                          .tlsConf = &tls_,
                                                          .tokenGenerator = &token_generator_,
                                                          .tracer = options.tracer,
                                                          .logger = options.logger,
                                                          .version = protocol::kVersion1,
                                                          .clock = &clock},
                                           std::move(parts));
  }
  c = std::move(*made);
  (void)routing->Add(kOwnConnID, c);
}

// Order matters: a running loop is told to end before its task is released, and the routing table
// closes last. If run has already returned, neither branch applies.
ConnectionFixture::~ConnectionFixture() {
  if (!task_) {
    // Never run: the routing table's close would wait for it to end.
    routing->Remove(kOwnConnID);
  } else if (!ended_.IsFired()) {
    c->destroy(base::Error("test over"));
  }
  task_.reset();
  routing->Close(base::Error("test over"));
}

// Call at most once per fixture, as the result and the end event are not reset.
void ConnectionFixture::Start() {
  task_ = std::make_unique<base::Task>(
      [this](const base::Context&) {
        // Stored before the event fires, so a test that wakes from WaitEnded finds the result in
        // place.
        result_ = c->run();
        ended_.Fire();
      },
      base::TaskOptions{.name = "conn-run"});
}

// Reads from the first write on every call, so later calls return the earlier packets again. An
// unreadable packet ends its own datagram only: the packets before it are kept and the next
// datagram is still read.
std::vector<DatagramReader::Packet> ConnectionFixture::WrittenPackets() {
  // A short header does not carry the length of its destination ID, so the reader has to be told
  // it.
  const int dest_len = connectionPeer::Perspective(*c) == protocol::Perspective::kClient
                           ? kInitialDestConnID.Len()
                           : kClientSrcConnID.Len();
  DatagramReader reader(peer_keys, dest_len);
  std::vector<DatagramReader::Packet> out;
  for (const FakeSendConn::Written& w : conn->Writes()) {
    for (auto& p : reader.Read(w.data)) out.push_back(std::move(p));
  }
  return out;
}

void ConnectionFixture::QueueDatagram(size_t len) {
  auto f = std::make_unique<wire::DatagramFrame>();
  // With an explicit length the frame need not be the last in its packet.
  f->DataLenPresent = true;
  f->Data.assign(len, 0xd7);
  (void)connectionPeer::DatagramQueue(*c)->Add(std::move(f));
}

}  // namespace quic::testing
