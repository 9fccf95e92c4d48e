/*
 * Checks the protection of Initial packets, first against published vectors for two QUIC versions
 * and then against inputs that must not open. The vector tests derive secrets and keys from the
 * client's destination connection ID, then seal whole packets on one side and open them on the
 * other. Both sides are built from the same ID and differ only in perspective, so one side's
 * sealer matches the other side's opener. The last test uses data of its own to show which changes
 * make an open fail and how successful opens move the packet-number window.
 */
#include "quic/internal/handshake/initial_aead.h"

#include <gtest/gtest.h>

#include "quic/internal/handshake/crypto_errors.h"
#include "quic/internal/handshake/hkdf.h"
#include "quic/internal/handshake/hkdf_labels.h"
#include "quic/internal/handshake/testing/rfc_vectors.h"

namespace quic::handshake {
namespace {

using protocol::Perspective;
using testing::FromHex;

struct VersionFixture {
  const char* file;
  protocol::Version version;
};
constexpr VersionFixture kFixtures[] = {
    {"rfc9001-appendix-a.json", protocol::kVersion1},
    {"rfc9369-appendix-a.json", protocol::kVersion2},
};

TEST(InitialAEADTest, DerivesThePublishedSecretsKeysAndIVs) {
  for (const VersionFixture& f : kFixtures) {
    SCOPED_TRACE(f.file);
    auto v = testing::LoadVectors(f.file);
    const protocol::ConnectionID dcid = protocol::ParseConnectionID(FromHex(v["client_dcid"]));
    const InitialSecrets secrets = ComputeInitialSecrets(dcid, f.version);
    EXPECT_EQ(secrets.client, FromHex(v["client.initial_secret"]));
    EXPECT_EQ(secrets.server, FromHex(v["server.initial_secret"]));
    for (const char* side : {"client", "server"}) {
      SCOPED_TRACE(side);
      // The expansion starts from the published secret, not from the one computed above, so a
      // wrong secret derivation does not also make the key, IV and header-protection checks fail.
      const base::Bytes secret = FromHex(v[std::string(side) + ".initial_secret"]);
      auto expand = [&](std::string_view label, int len) {
        return HkdfExpandLabel(Hash::kSHA256, secret, {}, label, len);
      };
      EXPECT_EQ(expand(KeyLabel(f.version), 16), FromHex(v[std::string(side) + ".key"]));
      EXPECT_EQ(expand(IVLabel(f.version), 12), FromHex(v[std::string(side) + ".iv"]));
      EXPECT_EQ(expand(HeaderProtectionLabel(f.version), 16),
                FromHex(v[std::string(side) + ".hp"]));
    }
  }
}

// Seals `payload` behind `header` (whose last `pn_len` bytes are the packet number) and applies
// header protection as the packer does.
base::Bytes Protect(LongHeaderSealer& sealer, base::ByteSpan header, base::ByteSpan payload,
                    protocol::PacketNumber pn, size_t pn_len) {
  // The packet gets a copy of the header, so `header` keeps its unprotected bytes and can serve as
  // additional data even after the copy is masked.
  base::Bytes packet(header.begin(), header.end());
  packet.insert(packet.end(), payload.begin(), payload.end());
  // Makes room for the tag behind the payload. The spans below are taken only after this, because
  // growing the buffer may move it.
  packet.resize(packet.size() + sealer.Overhead());
  std::span<uint8_t> body = std::span(packet).subspan(header.size());
  // Sealing has to come before header protection, since the sample used there is taken from the
  // ciphertext this call writes.
  sealer.Seal(body, body.first(payload.size()), pn, header);
  const size_t pn_offset = header.size() - pn_len;
  // The sample starts 4 bytes after the start of the packet number, whatever its real length. With
  // a 4-byte number that is the first ciphertext byte; with a 2-byte number the first 2 ciphertext
  // bytes are skipped.
  sealer.EncryptHeader(std::span(packet).subspan(pn_offset + 4, 16), packet[0],
                       std::span(packet).subspan(pn_offset, pn_len));
  return packet;
}

TEST(InitialAEADTest, ProtectsAndOpensThePublishedInitialPackets) {
  for (const VersionFixture& f : kFixtures) {
    SCOPED_TRACE(f.file);
    auto v = testing::LoadVectors(f.file);
    const protocol::ConnectionID dcid = protocol::ParseConnectionID(FromHex(v["client_dcid"]));
    InitialAEAD client = NewInitialAEAD(dcid, Perspective::kClient, f.version);
    InitialAEAD server = NewInitialAEAD(dcid, Perspective::kServer, f.version);

    base::Bytes client_payload = FromHex(v["client_initial.crypto_frame"]);
    // The vector holds only the frame itself; growing the buffer to the padded length appends the
    // zero bytes that QUIC reads as PADDING.
    client_payload.resize(std::stoul(v["client_initial.payload_length_with_padding"]));
    base::Bytes server_payload = FromHex(v["server_initial.payload"]);
    // The sealer, opener and payload are references, so the two InitialAEAD objects and the
    // payload buffers must outlive the cases.
    struct Case {
      const char* name;
      LongHeaderSealer& sealer;
      LongHeaderOpener& opener;
      base::Bytes header;
      const base::Bytes& payload;
      protocol::PacketNumber pn;
      size_t pn_len;
      base::Bytes want;
    };
    // Each case pairs the sealer of one side with the opener of the other. The numbers at the end
    // are the packet number and its length on the wire: 2 in 4 bytes, then 1 in 2 bytes.
    const Case cases[] = {
        {"client Initial", *client.sealer, *server.opener,
         FromHex(v["client_initial.unprotected_header"]), client_payload, 2, 4,
         FromHex(v["client_initial.protected_packet"])},
        {"server Initial", *server.sealer, *client.opener,
         FromHex(v["server_initial.unprotected_header"]), server_payload, 1, 2,
         FromHex(v["server_initial.protected_packet"])},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      base::Bytes packet = Protect(c.sealer, c.header, c.payload, c.pn, c.pn_len);
      EXPECT_EQ(packet, c.want);

      // The receiving side undoes it in place: header first, then the payload.
      const size_t pn_offset = c.header.size() - c.pn_len;
      // The sample must be read before Open runs, because Open writes the plaintext over the same
      // bytes.
      c.opener.DecryptHeader(std::span(packet).subspan(pn_offset + 4, 16), packet[0],
                             std::span(packet).subspan(pn_offset, c.pn_len));
      EXPECT_EQ(base::Bytes(packet.begin(), packet.begin() + c.header.size()), c.header);
      // Nothing has been opened yet, so the number is decoded relative to 0 and such a small value
      // stands for itself.
      EXPECT_EQ(c.opener.DecodePacketNumber(c.pn, static_cast<uint8_t>(c.pn_len)), c.pn);
      std::span<uint8_t> body = std::span(packet).subspan(c.header.size());
      auto opened = c.opener.Open(body, body, c.pn, c.header);
      ASSERT_TRUE(opened.has_value()) << opened.error().Message();
      EXPECT_EQ(base::Bytes(opened->begin(), opened->end()), c.payload);
    }
  }
}

TEST(InitialAEADTest, OpenerRejectsOtherKeysAndTracksTheHighestPacketNumber) {
  const protocol::ConnectionID dcid = protocol::ParseConnectionID(FromHex("8394c8f03e515708"));
  InitialAEAD client = NewInitialAEAD(dcid, Perspective::kClient, protocol::kVersion1);
  InitialAEAD server = NewInitialAEAD(dcid, Perspective::kServer, protocol::kVersion1);
  InitialAEAD other_version = NewInitialAEAD(dcid, Perspective::kServer, protocol::kVersion2);
  // Serves only as additional data here; this test applies no header protection, so the bytes need
  // not form a complete header.
  const base::Bytes header = {0xc3, 0x00, 0x00, 0x00, 0x01};
  const base::Bytes payload(40, 0xab);

  auto seal = [&](LongHeaderSealer& sealer, protocol::PacketNumber pn) {
    base::Bytes out(payload.size() + sealer.Overhead());
    sealer.Seal(out, payload, pn, header);
    return out;
  };
  // Shared by every open below and never read, because a failed open leaves its contents
  // undefined. The sealed input is a separate buffer and stays intact for the next attempt.
  base::Bytes scratch(payload.size());
  // Our own keys, another version's keys, a changed packet number or header: all refused.
  auto own = seal(*client.sealer, 7);
  // The client's opener holds the keys for the server's direction, so it cannot open what the
  // client itself sealed.
  auto own_open = client.opener->Open(scratch, own, 7, header);
  ASSERT_FALSE(own_open.has_value());
  EXPECT_TRUE(own_open.error().Is(ErrDecryptionFailed()));
  auto sealed = seal(*client.sealer, 7);
  EXPECT_FALSE(other_version.opener->Open(scratch, sealed, 7, header).has_value());
  EXPECT_FALSE(server.opener->Open(scratch, sealed, 8, header).has_value());
  EXPECT_FALSE(server.opener->Open(scratch, sealed, 7, base::Bytes{0xc3}).has_value());
  // Fifteen bytes are less than the 16-byte tag alone, so this input cannot hold a valid packet.
  EXPECT_FALSE(server.opener->Open(scratch, base::ByteSpan(sealed).first(15), 7, header));
  // A failed open does not move the decoding window; a successful one does.
  EXPECT_EQ(server.opener->DecodePacketNumber(0x05, 1), 5);
  ASSERT_TRUE(server.opener->Open(scratch, sealed, 7, header).has_value());
  auto later = seal(*client.sealer, 300);
  ASSERT_TRUE(server.opener->Open(scratch, later, 300, header).has_value());
  // With 300 as the highest number, 301 is expected next. One byte of value 5 could mean 5, 261 or
  // 517, and 261 is closest to 301.
  EXPECT_EQ(server.opener->DecodePacketNumber(0x05, 1), 261);
  // Packet 200 is older than 300 and still opens: the opener does not demand rising packet
  // numbers.
  auto earlier = seal(*client.sealer, 200);
  ASSERT_TRUE(server.opener->Open(scratch, earlier, 200, header).has_value());
  EXPECT_EQ(server.opener->DecodePacketNumber(0x05, 1), 261);
}

}  // namespace
}  // namespace quic::handshake
