/*
 * Runs pairs of endpoints with crossed secrets against each other, so that packets sealed by one
 * are opened by the other. Send reads the key-phase bit, then seals. Receive opens with that bit
 * and a time the test chooses. Tracer callbacks append each key update and key drop to a list,
 * which the tests compare as a whole, order included. A peer class forces key rolls and lowers the
 * integrity limit. The last test instead compares secrets, packet bytes and header protection with
 * published vectors.
 */
#include "quic/internal/handshake/updatable_aead.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "quic/internal/handshake/crypto_errors.h"
#include "quic/internal/handshake/hkdf_labels.h"
#include "quic/internal/handshake/testing/rfc_vectors.h"
#include "quic/internal/qerr/errors.h"

namespace quic::handshake {

// Reaches what no test could reach through the interface in reasonable time: a peer that rolls
// its keys at will, and an integrity limit small enough to hit.
class updatableAEADTestPeer {
 public:
  static void Roll(updatableAEAD& a) { a.rollKeys(); }
  static void SetInvalidPacketLimit(updatableAEAD& a, uint64_t limit) {
    a.invalidPacketLimit_ = limit;
  }
};

namespace {

using protocol::KeyPhaseBit;
using protocol::PacketNumber;
using testing::FromHex;

constexpr base::Duration kDropDelay = base::milliseconds(600);  // 3 PTOs before any RTT sample

// For an update, phase is the new generation; for a drop, it is the retired one. The drop callback
// carries no side, so remote is recorded as false there.
struct KeyEvent {
  protocol::KeyPhase phase;
  bool remote;
  bool dropped;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// One endpoint's 1-RTT protection with a tracer that records key events.
struct Endpoint {
  Endpoint(base::ByteSpan read_secret, base::ByteSpan write_secret, uint16_t suite_id)
      : aead(rtt, &tracer, utils::Logger(), protocol::kVersion1) {
    // The callbacks capture this, so an Endpoint must stay where it was constructed.
    tracer.UpdatedKey = [this](protocol::KeyPhase p, bool remote) {
      events.push_back({p, remote, false});
    };
    tracer.DroppedKey = [this](protocol::KeyPhase p) { events.push_back({p, false, true}); };
    aead.SetReadKey(GetCipherSuite(suite_id), read_secret);
    aead.SetWriteKey(GetCipherSuite(suite_id), write_secret);
  }

  // A sealed packet with the key-phase bit it goes out with.
  struct Packet {
    PacketNumber pn;
    KeyPhaseBit bit;
    base::Bytes ciphertext;
  };
  Packet Send(PacketNumber pn) {
    // The bit has to be read before sealing: once the handshake is confirmed and the 100th packet
    // is sealed, KeyPhase already answers one, although that packet was protected by phase 0.
    Packet p{pn, aead.KeyPhase(), base::Bytes(kPayload.size() + aead.Overhead())};
    aead.Seal(p.ciphertext, kPayload, pn, kHeader);
    return p;
  }
  base::Result<std::span<uint8_t>> Receive(const Packet& p, base::Time now) {
    // The plaintext lands in scratch, which the next call overwrites, so a result must be read
    // before another Receive.
    scratch.resize(p.ciphertext.size());
    return aead.Open(scratch, p.ciphertext, now, p.pn, p.bit, kHeader);
  }

  static constexpr std::array<uint8_t, 3> kHeader = {0x40, 0x01, 0x02};
  static constexpr std::array<uint8_t, 5> kPayload = {'h', 'e', 'l', 'l', 'o'};
  // rtt and tracer precede aead because it keeps a reference and a pointer to them, and members
  // are destroyed in reverse order. No test feeds rtt a sample, which keeps kDropDelay valid.
  utils::RTTStats rtt;
  logging::ConnectionTracer tracer;
  updatableAEAD aead;
  std::vector<KeyEvent> events;
  base::Bytes scratch;
};

class UpdatableAEADTest : public ::testing::Test {
 protected:
  const base::Bytes client_secret_ = base::Bytes(32, 0x11);
  const base::Bytes server_secret_ = base::Bytes(32, 0x22);
  // Each side reads with the secret the other writes with.
  Endpoint client_{server_secret_, client_secret_, kTLSAES128GCMSHA256};
  Endpoint server_{client_secret_, server_secret_, kTLSAES128GCMSHA256};
  base::Time now_ = base::Time(base::hours(1));

  // Client packets pn_from .. pn_to - 1, each opened by the server.
  void ClientSends(PacketNumber pn_from, PacketNumber pn_to) {
    for (PacketNumber pn = pn_from; pn < pn_to; ++pn) {
      // A fatal assertion leaves only this helper; the calling test carries on.
      ASSERT_TRUE(server_.Receive(client_.Send(pn), now_).has_value()) << pn;
    }
  }
};

std::string TransportMessage(const base::Error& err) {
  const auto* te = err.As<qerr::TransportError>();
  return te == nullptr ? "not a TransportError: " + err.Message() : te->ErrorMessage;
}

TEST_F(UpdatableAEADTest, SealsAndOpensBothWaysAndRejectsForgeries) {
  auto packet = client_.Send(5);
  auto opened = server_.Receive(packet, now_);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_THAT(*opened, ::testing::ElementsAreArray(Endpoint::kPayload));
  // With 5 as the highest number, 6 is expected; a one-byte number has a window of 256, and
  // candidate 6 is within half of it, so it stays 6.
  EXPECT_EQ(server_.aead.DecodePacketNumber(6, 1), 6);

  // One changed bit in the authentication tag must be enough to fail an otherwise valid packet.
  packet.ciphertext.back() ^= 1;
  auto forged = server_.Receive(packet, now_);
  ASSERT_FALSE(forged.has_value());
  EXPECT_TRUE(forged.error().Is(ErrDecryptionFailed()));
  // The client's keys are not the server's.
  EXPECT_FALSE(client_.Receive(client_.Send(6), now_).has_value());
  EXPECT_TRUE(client_.events.empty());
  EXPECT_TRUE(server_.events.empty());
}

TEST_F(UpdatableAEADTest, NeverUpdatesBeforeHandshakeConfirmation) {
  // 300 packets each way are well past the first threshold of 100, so only the missing
  // confirmation holds the update back.
  ClientSends(0, 300);
  for (PacketNumber pn = 0; pn < 300; ++pn) ASSERT_TRUE(client_.Receive(server_.Send(pn), now_));
  EXPECT_EQ(client_.aead.KeyPhase(), KeyPhaseBit::kZero);
  EXPECT_EQ(server_.aead.KeyPhase(), KeyPhaseBit::kZero);
  EXPECT_TRUE(client_.events.empty());
}

TEST_F(UpdatableAEADTest, FirstUpdateAfter100PacketsThenAfter100000AndAnAck) {
  client_.aead.SetHandshakeConfirmed();
  server_.aead.SetHandshakeConfirmed();
  ClientSends(0, 99);
  EXPECT_EQ(client_.aead.KeyPhase(), KeyPhaseBit::kZero);  // 99 sealed
  ClientSends(99, 100);
  EXPECT_EQ(client_.aead.KeyPhase(), KeyPhaseBit::kOne);  // the 100th sealed: roll
  EXPECT_EQ(client_.events, (std::vector<KeyEvent>{{1, false, false}}));

  // The server follows the client's update, and the client's phase-1 ACK is then legitimate.
  ClientSends(100, 101);
  // The server had opened 100 packets itself, but nothing asked for its KeyPhase before packet 100
  // arrived with bit one. The update therefore counts as remote; an earlier KeyPhase call would
  // have made it a local one.
  EXPECT_EQ(server_.events, (std::vector<KeyEvent>{{1, true, false}}));
  EXPECT_EQ(server_.aead.KeyPhase(), KeyPhaseBit::kOne);
  ASSERT_TRUE(client_.Receive(server_.Send(0), now_).has_value());

  // 100,000 sealed in phase 1 are not enough without an ACK of one of them.
  for (PacketNumber pn = 101; pn < 100'101; ++pn) (void)client_.Send(pn);
  EXPECT_EQ(client_.aead.KeyPhase(), KeyPhaseBit::kOne);
  ASSERT_TRUE(client_.aead.SetLargestAcked(99).has_value());  // a phase-0 packet
  EXPECT_EQ(client_.aead.KeyPhase(), KeyPhaseBit::kOne);
  ASSERT_TRUE(client_.aead.SetLargestAcked(100).has_value());
  EXPECT_EQ(client_.aead.KeyPhase(), KeyPhaseBit::kZero);  // phase 2
  // Time stands still in this test, so phase 0 is not dropped by expiry: only one previous receive
  // key is held, and the second update displaces it.
  EXPECT_EQ(client_.events,
            (std::vector<KeyEvent>{{1, false, false}, {0, false, true}, {2, false, false}}));
}

TEST_F(UpdatableAEADTest, FirstUpdateAlsoCountsOpenedPackets) {
  client_.aead.SetHandshakeConfirmed();
  // The client seals nothing here, so opened packets alone reach the threshold.
  for (PacketNumber pn = 0; pn < 100; ++pn) ASSERT_TRUE(client_.Receive(server_.Send(pn), now_));
  EXPECT_EQ(client_.aead.KeyPhase(), KeyPhaseBit::kOne);
}

TEST_F(UpdatableAEADTest, OldPhasePacketsOpenUntilTheDropTime) {
  client_.aead.SetHandshakeConfirmed();
  ClientSends(0, 100);
  // Sealed while the server is still in phase 0 and held back, to arrive after packet 12 has moved
  // the client on.
  auto late_phase0 = server_.Send(10);
  auto later_phase0 = server_.Send(11);
  auto client_phase1 = client_.Send(100);
  ASSERT_EQ(client_phase1.bit, KeyPhaseBit::kOne);

  // Before the server answers with the new keys, its old-phase packets open with the old keys.
  ASSERT_TRUE(client_.Receive(server_.Send(9), now_).has_value());

  ASSERT_TRUE(server_.Receive(client_phase1, now_).has_value());
  auto server_phase1 = server_.Send(12);
  ASSERT_EQ(server_phase1.bit, KeyPhaseBit::kOne);
  ASSERT_TRUE(client_.Receive(server_phase1, now_).has_value());  // starts the drop timer

  // The limit is inclusive: at exactly 600 ms the old key still opens packet 10, and one
  // nanosecond later packet 11 is refused.
  ASSERT_TRUE(client_.Receive(late_phase0, now_ + kDropDelay).has_value());
  EXPECT_EQ(client_.events, (std::vector<KeyEvent>{{1, false, false}}));
  auto dropped = client_.Receive(later_phase0, now_ + kDropDelay + base::nanoseconds(1));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_TRUE(dropped.error().Is(ErrKeysDropped()));
  EXPECT_EQ(dropped.error().Message(), "CryptoSetup: keys were already dropped");
  EXPECT_EQ(client_.events, (std::vector<KeyEvent>{{1, false, false}, {0, false, true}}));
}

TEST_F(UpdatableAEADTest, PeerUpdatingAgainBeforeWeSentWithItsKeys) {
  for (bool client_sent_in_phase1 : {false, true}) {
    SCOPED_TRACE(client_sent_in_phase1 ? "client sent in phase 1" : "client silent");
    // Fresh endpoints for each case, since key phases would carry over from the previous one.
    Endpoint client(server_secret_, client_secret_, kTLSAES128GCMSHA256);
    Endpoint server(client_secret_, server_secret_, kTLSAES128GCMSHA256);
    updatableAEADTestPeer::Roll(server.aead);
    ASSERT_TRUE(client.Receive(server.Send(10), now_).has_value());
    EXPECT_EQ(client.events, (std::vector<KeyEvent>{{1, true, false}}));
    if (client_sent_in_phase1) (void)client.Send(0);

    updatableAEADTestPeer::Roll(server.aead);
    // Packet 11 has bit zero but a higher number than packet 10, which began phase 1, so it means
    // phase 2 and not a late phase-0 packet. The client accepts that only after sealing something
    // in phase 1; its packet need not reach the server.
    auto second = client.Receive(server.Send(11), now_);
    if (client_sent_in_phase1) {
      ASSERT_TRUE(second.has_value()) << second.error().Message();
      EXPECT_EQ(client.aead.KeyPhase(), KeyPhaseBit::kZero);  // phase 2
      continue;
    }
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(
        qerr::Is(second.error(),
                 qerr::TransportError{.ErrorCode = qerr::TransportErrorCode::kKeyUpdateError}));
    EXPECT_EQ(TransportMessage(second.error()), "keys updated too quickly");
  }
}

TEST_F(UpdatableAEADTest, AckOfNewPhaseBeforeThePeerMovedToIt) {
  client_.aead.SetHandshakeConfirmed();
  ClientSends(0, 100);
  ASSERT_EQ(client_.Send(100).bit, KeyPhaseBit::kOne);
  // Packet 99 was sealed in phase 0, so acknowledging it says nothing about the new keys. Packet
  // 100 is the first of phase 1, and the client has opened nothing in that phase.
  ASSERT_TRUE(client_.aead.SetLargestAcked(99).has_value());
  auto acked = client_.aead.SetLargestAcked(100);
  ASSERT_FALSE(acked.has_value());
  EXPECT_TRUE(qerr::Is(
      acked.error(), qerr::TransportError{.ErrorCode = qerr::TransportErrorCode::kKeyUpdateError}));
  EXPECT_EQ(TransportMessage(acked.error()),
            "received ACK for key phase 1, but peer didn't update keys");
}

TEST_F(UpdatableAEADTest, TooManyForgeriesReachTheIntegrityLimit) {
  // The third failure itself reports the limit: two forgeries fail normally, a valid packet opens,
  // and the next forgery ends it.
  updatableAEADTestPeer::SetInvalidPacketLimit(server_.aead, 3);
  auto good = client_.Send(1);
  auto bad = good;
  bad.ciphertext[0] ^= 0xff;
  for (int i = 0; i < 2; ++i) {
    auto r = server_.Receive(bad, now_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrDecryptionFailed()));
  }
  // Successes in between do not reset the count.
  ASSERT_TRUE(server_.Receive(good, now_).has_value());
  auto limit = server_.Receive(bad, now_);
  ASSERT_FALSE(limit.has_value());
  EXPECT_TRUE(
      qerr::Is(limit.error(),
               qerr::TransportError{.ErrorCode = qerr::TransportErrorCode::kAEADLimitReached}));
}

TEST(UpdatableAEADVectorTest, ChaCha20ShortHeaderPacket) {
  for (auto [file, version] : {std::pair{"rfc9001-appendix-a.json", protocol::kVersion1},
                               std::pair{"rfc9369-appendix-a.json", protocol::kVersion2}}) {
    SCOPED_TRACE(file);
    auto v = testing::LoadVectors(file);
    const base::Bytes secret = FromHex(v["chacha20_short_header.secret"]);
    const cipherSuite& suite = GetCipherSuite(kTLSChaCha20Poly1305SHA256);
    EXPECT_EQ(HkdfExpandLabel(suite.Hash, secret, {}, KeyUpdateLabel(version), 32),
              FromHex(v["chacha20_short_header.ku"]));

    utils::RTTStats rtt;
    updatableAEAD sender(rtt, nullptr, utils::Logger(), version);
    updatableAEAD receiver(rtt, nullptr, utils::Logger(), version);
    sender.SetWriteKey(suite, secret);
    receiver.SetReadKey(suite, secret);

    const PacketNumber pn = std::stoll(v["chacha20_short_header.packet_number"]);
    base::Bytes packet = FromHex(v["chacha20_short_header.unprotected_header"]);
    const size_t header_len = packet.size();
    const base::Bytes plaintext = FromHex(v["chacha20_short_header.payload_plaintext"]);
    // A copy, because the header is the additional data for both sealing and opening, while packet
    // is resized and then has its header masked in place.
    const base::Bytes header = packet;
    packet.resize(header_len + plaintext.size() + sender.Overhead());
    sender.Seal(std::span(packet).subspan(header_len), plaintext, pn, header);
    // The sample starts four bytes after the start of the packet number, whatever that number's
    // real length: here at offset 5, though the number takes only bytes 1 to 3. It has to be taken
    // from sealed data, and masking leaves it unchanged, so the receiver can use the same view.
    auto sample = std::span(packet).subspan(1 + 4, 16);
    sender.EncryptHeader(sample, packet[0], std::span(packet).subspan(1, 3));
    EXPECT_EQ(packet, FromHex(v["chacha20_short_header.protected_packet"]));

    receiver.DecryptHeader(sample, packet[0], std::span(packet).subspan(1, 3));
    EXPECT_EQ(base::Bytes(packet.begin(), packet.begin() + header_len), header);
    // The new receiver has 0 as its highest number, so three bytes decode to themselves and the
    // upper bits are not recovered. Open is therefore given the full pn.
    EXPECT_EQ(receiver.DecodePacketNumber(pn & 0xffffff, 3), pn & 0xffffff);
    base::Bytes out(plaintext.size());
    auto opened = receiver.Open(out, std::span(packet).subspan(header_len), base::Time(), pn,
                                KeyPhaseBit::kZero, header);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_EQ(out, plaintext);
  }
}

}  // namespace
}  // namespace quic::handshake
