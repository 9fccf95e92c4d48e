/*
 * Builds working packet protection for tests straight from a connection ID, so one side can seal
 * packets and the other open them with no handshake. The constructor creates the keys of both
 * directions at once, and the getters hand out pointers into them. Each getter goes through Get,
 * where an error stored for the level hides the keys without destroying them.
 */
#include "quic/testing/fake_crypto_setup.h"

#include <array>

#include "quic/internal/handshake/cipher_suite.h"

namespace quic::testing {

namespace {

using protocol::EncryptionLevel;
using protocol::Perspective;

constexpr uint16_t kAES128GCMSHA256 = 0x1301;

// An ID of its own for each further level, so that each level's keys differ.
protocol::ConnectionID DerivedID(const protocol::ConnectionID& id, uint8_t level) {
  // The level is appended as one byte, so an 8-byte ID becomes 9 bytes. QUIC version 1 allows at
  // most 20, so the given ID should have no more than 19.
  base::Bytes b(id.Span().begin(), id.Span().end());
  b.push_back(level);
  return protocol::ParseConnectionID(b);
}

base::Bytes Secret(uint8_t fill) { return base::Bytes(32, fill); }

}  // namespace

FakeCryptoSetup::FakeCryptoSetup(const protocol::ConnectionID& initial_id, Perspective perspective)
    : initial_(handshake::NewInitialAEAD(initial_id, perspective, protocol::kVersion1)),
      handshake_(
          handshake::NewInitialAEAD(DerivedID(initial_id, 2), perspective, protocol::kVersion1)),
      zero_rtt_(
          handshake::NewInitialAEAD(DerivedID(initial_id, 3), perspective, protocol::kVersion1)),
      one_rtt_(rtt_, nullptr, utils::Logger(), protocol::kVersion1) {
  const bool client = perspective == Perspective::kClient;
  const auto& suite = handshake::GetCipherSuite(kAES128GCMSHA256);
  // The secrets are crossed: the client writes with 0x11 and the server reads with 0x11, while
  // 0x22 serves the other direction.
  one_rtt_.SetReadKey(suite, Secret(client ? 0x22 : 0x11));
  one_rtt_.SetWriteKey(suite, Secret(client ? 0x11 : 0x22));
}

void FakeCryptoSetup::SetKeyError(EncryptionLevel level, base::Error err) {
  errors_[static_cast<size_t>(level)] = std::move(err);
}

template <typename T>
base::Result<T*> FakeCryptoSetup::Get(EncryptionLevel level, T* object) const {
  // The level's numeric value is the index and must stay below the five slots of errors_.
  if (const auto& err = errors_[static_cast<size_t>(level)]) return std::unexpected(*err);
  return object;
}

base::Result<handshake::LongHeaderOpener*> FakeCryptoSetup::Get0RTTOpener() {
  return Get(EncryptionLevel::k0RTT, zero_rtt_.opener.get());
}
base::Result<handshake::LongHeaderSealer*> FakeCryptoSetup::Get0RTTSealer() {
  return Get(EncryptionLevel::k0RTT, zero_rtt_.sealer.get());
}
base::Result<handshake::ShortHeaderOpener*> FakeCryptoSetup::Get1RTTOpener() {
  // T is spelled out because &one_rtt_ alone would deduce updatableAEAD, not the opener interface.
  return Get<handshake::ShortHeaderOpener>(EncryptionLevel::k1RTT, &one_rtt_);
}
base::Result<handshake::ShortHeaderSealer*> FakeCryptoSetup::Get1RTTSealer() {
  return Get<handshake::ShortHeaderSealer>(EncryptionLevel::k1RTT, &one_rtt_);
}
base::Result<handshake::LongHeaderOpener*> FakeCryptoSetup::GetHandshakeOpener() {
  return Get(EncryptionLevel::kHandshake, handshake_.opener.get());
}
base::Result<handshake::LongHeaderSealer*> FakeCryptoSetup::GetHandshakeSealer() {
  return Get(EncryptionLevel::kHandshake, handshake_.sealer.get());
}
base::Result<handshake::LongHeaderOpener*> FakeCryptoSetup::GetInitialOpener() {
  return Get(EncryptionLevel::kInitial, initial_.opener.get());
}
base::Result<handshake::LongHeaderSealer*> FakeCryptoSetup::GetInitialSealer() {
  return Get(EncryptionLevel::kInitial, initial_.sealer.get());
}

// Both sides need the same ID, since their Initial, Handshake and 0-RTT keys all come from it.
CryptoPair MakeCryptoPair(const protocol::ConnectionID& initial_id) {
  return {std::make_unique<FakeCryptoSetup>(initial_id, Perspective::kClient),
          std::make_unique<FakeCryptoSetup>(initial_id, Perspective::kServer)};
}

}  // namespace quic::testing
