/*
 * Puts one real connection, client or server, between recording doubles and plays its peer. The
 * ReceiveFixture constructor passes in factories for the crypto setup and the send queue, and
 * keeps raw pointers to what they create. A test then builds protected packets with LongHeader or
 * ShortHeader, wraps them with Datagram and feeds them to conn, while events queued on the crypto
 * double drive the handshake. What the connection did is read back from the send queue, the
 * runner, the trace and CloseCause.
 */
#include "quic/testing/receive_fixture.h"

#include <algorithm>

#include "base/buffer_pool.h"
#include "quic/internal/handshake/crypto_errors.h"
#include "quic/internal/wire/short_header.h"
#include "quic/testing/connection_peer.h"
#include "quic/testing/protect.h"

namespace quic::testing {

void RecordingCryptoSetup::QueueEvent(handshake::EventKind kind, base::Bytes data) {
  events_.push_back(handshake::Event{.Kind = kind, .Data = std::move(data)});
}

// The event merely points at the parameters, so the copy kept in params_ has to stay in place
// until the event has been consumed.
void RecordingCryptoSetup::QueueTransportParameters(handshake::EventKind kind,
                                                    const wire::TransportParameters& p) {
  params_.push_back(p);
  events_.push_back(handshake::Event{.Kind = kind, .TransportParameters = &params_.back()});
}

// Holds these events back until the next HandleMessage, as if that message had caused them. A
// second call before then replaces the first set.
void RecordingCryptoSetup::OnNextMessage(std::vector<handshake::Event> events) {
  on_next_message_ = std::move(events);
}

// Records the message and accepts it whatever it contains. The held-back events join the end of
// the queue, behind those already waiting, and are cleared so that later messages do not release
// them again.
base::Result<void> RecordingCryptoSetup::HandleMessage(base::ByteSpan data,
                                                       protocol::EncryptionLevel level) {
  messages.emplace_back(base::Bytes(data.begin(), data.end()), level);
  for (handshake::Event& ev : on_next_message_) events_.push_back(std::move(ev));
  on_next_message_.clear();
  return {};
}

// Gives the error for a level listed in keys_pending, and nullopt when its keys may be used. The
// error means that keys are still to come, not that they were dropped.
std::optional<std::unexpected<base::Error>> RecordingCryptoSetup::Missing(
    protocol::EncryptionLevel level) const {
  if (!keys_pending.contains(level)) return std::nullopt;
  return std::unexpected(handshake::ErrKeysNotYetAvailable());
}

handshake::Event RecordingCryptoSetup::NextEvent() {
  // An empty queue yields a default-constructed event instead of waiting for one.
  if (events_.empty()) return {};
  handshake::Event ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

// Accepts any ID, even one added before, and ignores the handler, so no packets are routed through
// this runner.
bool RecordingRunner::Add(const protocol::ConnectionID& id, std::shared_ptr<packetHandler>) {
  std::lock_guard lock(mu_);
  added_.push_back(id);
  return true;
}

std::vector<protocol::ConnectionID> RecordingRunner::Added() const {
  std::lock_guard lock(mu_);
  return added_;
}

// Copies the bytes because the buffer belongs to this call and goes away with it. The segment size
// is ignored, so a batch is recorded as a single entry. The signal is raised after unlocking, when
// a woken thread can already find the packet in Sent().
void RecordingSendQueue::Send(packetBuffer buf, uint16_t, protocol::ECN) {
  {
    std::lock_guard lock(mu_);
    sent_.emplace_back(buf.Data().begin(), buf.Data().end());
  }
  sent_signal.Raise();
}

// Kept apart from ordinary packets and raises no signal, so waiting on sent_signal does not notice
// a probe.
void RecordingSendQueue::SendProbe(packetBuffer buf, const base::Endpoint& addr) {
  std::lock_guard lock(mu_);
  probes_.push_back(Probe{.data = base::Bytes(buf.Data().begin(), buf.Data().end()), .addr = addr});
}

std::vector<base::Bytes> RecordingSendQueue::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<RecordingSendQueue::Probe> RecordingSendQueue::Probes() const {
  std::lock_guard lock(mu_);
  return probes_;
}

// The callbacks capture `this`, so the trace must stay at its address and outlive the last call
// made through the tracer.
IntakeTrace::IntakeTrace() : tracer_(std::make_shared<logging::ConnectionTracer>()) {
  tracer_->DroppedPacket = [this](logging::PacketType type, protocol::PacketNumber pn,
                                  protocol::ByteCount size, logging::PacketDropReason reason) {
    std::lock_guard lock(mu_);
    drops_.push_back(Drop{type, pn, size, reason});
  };
  tracer_->BufferedPacket = [this](logging::PacketType type, protocol::ByteCount) {
    buffered.push_back(type);
  };
  tracer_->ReceivedLongHeaderPacket = [this](const wire::ExtendedHeader& hdr, protocol::ByteCount,
                                             protocol::ECN, std::span<const logging::Frame>) {
    // Stored before the signal is raised, so a waiting test finds the number when it wakes.
    received_long.push_back(hdr.PacketNumber);
    received_signal.Raise();
  };
  tracer_->ReceivedShortHeaderPacket = [this](const logging::ShortHeader& hdr, protocol::ByteCount,
                                              protocol::ECN, std::span<const logging::Frame>) {
    received_short.push_back(hdr.PacketNumber);
    received_signal.Raise();
  };
  tracer_->ReceivedRetry = [this](const wire::Header&) { ++retries; };
  tracer_->NegotiatedVersion = [this](protocol::Version v, std::span<const protocol::Version>,
                                      std::span<const protocol::Version>) {
    negotiated.push_back(v);
  };
  tracer_->ReceivedVersionNegotiationPacket = [this](const protocol::ArbitraryLenConnectionID&,
                                                     const protocol::ArbitraryLenConnectionID&,
                                                     std::span<const protocol::Version> versions) {
    // Replaces the earlier list, so just the latest offer is kept, while the other records
    // accumulate.
    version_negotiation_offers.assign(versions.begin(), versions.end());
  };
  tracer_->AcknowledgedPacket = [this](protocol::EncryptionLevel, protocol::PacketNumber pn) {
    acknowledged.push_back(pn);
  };
}

std::vector<IntakeTrace::Drop> IntakeTrace::Drops() const {
  std::lock_guard lock(mu_);
  return drops_;
}

// `p` is the side under test. Both halves of the key pair come from the same connection ID; the
// connection gets its own half and peer_keys keeps the other, so packets sealed here can be opened
// there.
ReceiveFixture::ReceiveFixture(protocol::Perspective p, const Config& c)
    : perspective(p), config(populateConfig(&c)) {
  resetter = std::move(*newStatelessResetter(StatelessResetKey{}));
  CryptoPair pair = MakeCryptoPair(kOrigDestConnID);
  const bool server = p == protocol::Perspective::kServer;
  peer_keys = server ? std::move(pair.client) : std::move(pair.server);
  std::unique_ptr<FakeCryptoSetup> own = server ? std::move(pair.server) : std::move(pair.client);
  connectionParts parts;
  parts.cryptoSetup =
      [this, own = std::make_shared<std::unique_ptr<FakeCryptoSetup>>(std::move(own))](
          const wire::TransportParameters&,
          utils::RTTStats&) -> base::Result<std::unique_ptr<handshake::CryptoSetup>> {
    auto cs = std::make_unique<RecordingCryptoSetup>(std::move(*own));
    // The connection takes ownership, so this pointer is valid for as long as the connection keeps
    // its crypto setup. The same holds for send_queue below.
    crypto = cs.get();
    return cs;
  };
  parts.sendQueue = [this](sendConn&) -> std::unique_ptr<sender> {
    auto q = std::make_unique<RecordingSendQueue>();
    send_queue = q.get();
    return q;
  };
  base::Result<std::shared_ptr<connection>> made;
  if (server) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    serverConnArgs args{.ctx = ctx,
                        .cancel = cancel,
                        .conn = pipe.ServerConn(),
                        .runner = &runner,
                        .origDestConnID = kOrigDestConnID,
                        .retrySrcConnID = std::nullopt,
                        .clientDestConnID = kOrigDestConnID,
                        .destConnID = kClientConnID,
                        .srcConnID = kServerConnID,
                        .connIDGenerator = &conn_id_generator,
                        .resetter = resetter.get(),
                        .config = &config,
                        .tlsConf = &tls_conf,
                        .tokenGenerator = &token_generator,
                        .clientAddressValidated = false,
                        .tracer = trace.Tracer(),
                        .logger = utils::Logger(),
                        .version = protocol::kVersion1,
                        .clock = &clock};
    made = connection::newServerConnection(std::move(args), std::move(parts));
  } else {
    clientConnArgs args;
    args.ctx = base::Background();
    args.conn = pipe.ClientConn();
    args.runner = &runner;
    // Until a server answers, a client addresses its packets to an ID it made up itself; the
    // server's own ID differs from it.
    args.destConnID = kOrigDestConnID;
    args.srcConnID = kClientConnID;
    args.connIDGenerator = &conn_id_generator;
    args.resetter = resetter.get();
    args.config = &config;
    args.tlsConf = &tls_conf;
    args.tracer = trace.Tracer();
    args.version = protocol::kVersion1;
    args.clock = &clock;
    made = connection::newClientConnection(std::move(args), std::move(parts));
  }
  conn = std::move(*made);
}

// Runs before any member is destroyed, so timers are cancelled and receivers released while
// everything they use still exists.
ReceiveFixture::~ReceiveFixture() { pipe.Close(); }

const protocol::ConnectionID& ReceiveFixture::OwnConnID() const {
  return perspective == protocol::Perspective::kServer ? kServerConnID : kClientConnID;
}

const protocol::ConnectionID& ReceiveFixture::PeerConnID() const {
  return perspective == protocol::Perspective::kServer ? kClientConnID : kServerConnID;
}

// Builds a packet as the peer would send it to the connection; `src` and `dest` replace the usual
// IDs for packets that should not match. The peer must hold a sealer for the level, as the lookup
// result is dereferenced unchecked.
base::Bytes ReceiveFixture::LongHeader(protocol::PacketType type, protocol::PacketNumber pn,
                                       base::Bytes payload,
                                       std::optional<protocol::ConnectionID> src,
                                       std::optional<protocol::ConnectionID> dest,
                                       uint8_t first_byte_bits) {
  // Header protection samples 16 bytes behind a 4-byte packet number allowance.
  if (payload.size() < 4) payload.resize(4, 0);  // PADDING
  constexpr protocol::PacketNumberLen kPNLen = 2;
  wire::ExtendedHeader hdr;
  hdr.Type = type;
  hdr.Version = protocol::kVersion1;
  hdr.DestConnectionID = dest.value_or(OwnConnID());
  hdr.SrcConnectionID = src.value_or(PeerConnID());
  hdr.PacketNumber = pn;
  hdr.PacketNumberLen = kPNLen;
  // Covers packet number, payload and the 16-byte tag that ProtectPacket appends: a one-byte
  // payload is first padded to 4, giving 2 + 4 + 16 = 22.
  hdr.Length = kPNLen + static_cast<int64_t>(payload.size()) + 16;
  base::Bytes b;
  (void)hdr.Append(b, protocol::kVersion1);
  // Set before sealing, so the header is authenticated with these bits and the packet still opens.
  // They must leave the low two bits alone, from which ProtectPacket reads the packet number
  // length.
  b[0] |= first_byte_bits;
  const size_t hdr_len = b.size();
  base::AppendBytes(b, payload);
  handshake::LongHeaderSealer* sealer =
      type == protocol::PacketType::kInitial     ? *peer_keys->GetInitialSealer()
      : type == protocol::PacketType::kHandshake ? *peer_keys->GetHandshakeSealer()
                                                 : *peer_keys->Get0RTTSealer();
  // The packet number is the last header field, so it starts two bytes before the header's end.
  ProtectPacket(*sealer, b, hdr_len - kPNLen, hdr_len, pn);
  return b;
}

base::Bytes ReceiveFixture::ShortHeader(protocol::PacketNumber pn, base::Bytes payload) {
  // The header protection sample spans bytes 4 to 19 counted from the packet number. Two number
  // bytes, four of payload and the tag make 22, which is enough.
  if (payload.size() < 4) payload.resize(4, 0);
  constexpr protocol::PacketNumberLen kPNLen = 2;
  base::Bytes b;
  (void)wire::AppendShortHeader(b, OwnConnID(), pn, kPNLen, protocol::KeyPhaseBit::kZero);
  const size_t hdr_len = b.size();
  base::AppendBytes(b, payload);
  // The packet number follows the first byte and the connection ID, so with an 8-byte ID it starts
  // at offset 9.
  ProtectPacket(**peer_keys->Get1RTTSealer(), b, 1 + OwnConnID().Len(), hdr_len, pn);
  return b;
}

// Copies the bytes, so the same packet can be wrapped again to test duplicates. Without `from`, it
// appears to come from the peer's usual address.
receivedPacket ReceiveFixture::Datagram(const base::Bytes& bytes,
                                        std::optional<base::Endpoint> from) {
  receivedPacket p;
  p.buffer = base::SharedBufferPool().Get(bytes.size());
  std::copy(bytes.begin(), bytes.end(), p.buffer.Data().begin());
  p.data = p.buffer.Data();
  p.remote_addr =
      from.value_or(perspective == protocol::Perspective::kServer ? client_addr : server_addr);
  p.rcv_time = clock.Now();
  p.ecn = protocol::ECN::kNon;
  return p;
}

wire::TransportParameters ReceiveFixture::PeerParams() const {
  wire::TransportParameters p;
  // Each stream may carry 1 MiB and the whole connection 4 MiB, so four full streams use up the
  // connection's limit.
  p.InitialMaxStreamDataBidiLocal = 1 << 20;
  p.InitialMaxStreamDataBidiRemote = 1 << 20;
  p.InitialMaxStreamDataUni = 1 << 20;
  p.InitialMaxData = 1 << 22;
  p.MaxBidiStreamNum = protocol::StreamNum{100};
  p.MaxUniStreamNum = protocol::StreamNum{100};
  p.MaxAckDelay = std::chrono::milliseconds(25);
  p.AckDelayExponent = 3;
  p.ActiveConnectionIDLimit = 4;
  // Has to equal the source ID in the peer's long headers, because QUIC endpoints compare the two;
  // LongHeader uses the same ID by default.
  p.InitialSourceConnectionID = PeerConnID();
  // A server alone sends this parameter, so it is set when the connection under test is the
  // client.
  if (perspective == protocol::Perspective::kClient) {
    p.OriginalDestinationConnectionID = kOrigDestConnID;
  }
  return p;
}

// Gives nullopt while no close error has been stored. The error is returned by value, so it stays
// usable after the connection is gone.
std::optional<base::Error> ReceiveFixture::CloseCause() const {
  const std::shared_ptr<const closeError> e = connectionPeer::CloseErr(*conn).load();
  if (!e) return std::nullopt;
  return e->err;
}

}  // namespace quic::testing
