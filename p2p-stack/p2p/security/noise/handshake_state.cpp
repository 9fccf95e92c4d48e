/*
 * Runs the XX handshake by interpreting a token list per message. Write and Read walk the same
 * list and apply matching steps to the symmetric state, which is how both sides arrive at the same
 * hash and keys. WriteMessage and ReadMessage wrap them: Usable checks the turn first, then
 * success advances index_ and failure sets failed_ for good, because a half-processed message has
 * already changed the symmetric state. After the third message TakeCipherStates yields the
 * transport keys.
 */
#include "p2p-stack/p2p/security/noise/handshake_state.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

namespace p2p::noise {
namespace {

// The XX pattern, message by message.
const auto& kPattern = *new std::array<std::vector<Token>, 3>{{
    {Token::E},
    {Token::E, Token::EE, Token::S, Token::ES},
    {Token::S, Token::SE},
}};

// Bytes each message carries besides its payload: keys, the encrypted static key's tag and the
// payload's tag once a key is mixed in.
constexpr std::array<size_t, 3> kOverhead = {kDHLen, kDHLen + kDHLen + kTagLen + kTagLen,
                                             kDHLen + kTagLen + kTagLen};

}  // namespace

HandshakeState::HandshakeState(HandshakeConfig config)
    : config_(std::move(config)), symmetric_(kProtocolName) {
  // Both sides must supply the same prologue bytes; otherwise their hashes differ and the first
  // encrypted field fails to authenticate.
  symmetric_.MixHash(config_.Prologue);
}

// Indexes 0 and 2 are the initiator's to write, index 1 the responder's.
bool HandshakeState::MyTurnToWrite() const { return (index_ % 2 == 0) == config_.Initiator; }

size_t HandshakeState::NextMessageLength(size_t payload_len) const {
  // A 2-byte payload in the second message gives 32 + 32 + 16 + 16 + 2 = 98. The Finished() test
  // keeps index 3 from reading past the end of kOverhead.
  return (Finished() ? 0 : kOverhead[index_]) + payload_len;
}

// Also guards the table lookups in Write and Read, since a finished handshake has no entry at
// index_. An earlier failure is reported ahead of a wrong turn.
base::Result<void> HandshakeState::Usable(bool writing) const {
  if (failed_) return std::unexpected(base::Error("noise: handshake failed earlier"));
  if (Finished()) return std::unexpected(base::Error("noise: handshake already finished"));
  if (MyTurnToWrite() != writing) {
    return std::unexpected(base::Error(fmt::format("noise: not this side's turn to {} message {}",
                                                   writing ? "write" : "read", index_ + 1)));
  }
  return {};
}

base::Result<void> HandshakeState::MixDH(Token token) {
  const DHKey& s = config_.StaticKeypair;
  switch (token) {
    case Token::EE:
      // e_ can be dereferenced because the pattern has each side write its E token before any
      // agreement that uses its ephemeral key.
      return MixDH(*e_, re_);
    case Token::ES:
      // The first letter names the initiator's key and the second the responder's. For ES the
      // initiator combines its ephemeral with the peer's static key, the responder its static with
      // the peer's ephemeral, and both get the same secret.
      return config_.Initiator ? MixDH(*e_, rs_) : MixDH(s, re_);
    case Token::SE:
      return config_.Initiator ? MixDH(s, re_) : MixDH(*e_, rs_);
    default:
      return std::unexpected(base::Error("noise: not a key-agreement token"));
  }
}

base::Result<void> HandshakeState::MixDH(const DHKey& local,
                                         const std::optional<DHPublicKey>& remote) {
  if (!remote) return std::unexpected(base::Error("noise: remote key missing"));
  auto secret = DH(local, *remote);
  if (!secret) return std::unexpected(secret.error());
  symmetric_.MixKey(*secret);
  OPENSSL_cleanse(secret->data(), secret->size());
  return {};
}

base::Result<size_t> HandshakeState::WriteMessage(base::ByteSpan payload, std::span<uint8_t> out) {
  // A refusal here leaves the state untouched, so a call out of turn does not spoil the handshake;
  // an error from Write below does, even one about the buffer size.
  if (auto ok = Usable(true); !ok) return std::unexpected(ok.error());
  auto written = Write(payload, out);
  if (!written) {
    failed_ = true;
    return written;
  }
  ++index_;
  return written;
}

base::Result<size_t> HandshakeState::Write(base::ByteSpan payload, std::span<uint8_t> out) {
  const size_t length = NextMessageLength(payload.size());
  if (length > kMaxMessageLen) {
    return std::unexpected(base::Error(
        fmt::format("noise: handshake message of {} bytes exceeds {}", length, kMaxMessageLen)));
  }
  // Checked before any token runs, so the copy and subspans below stay within `out`.
  if (out.size() < length) {
    return std::unexpected(base::Error(fmt::format(
        "noise: buffer of {} bytes cannot hold a handshake message of {}", out.size(), length)));
  }
  const DHKey& s = config_.StaticKeypair;
  size_t pos = 0;
  for (Token token : kPattern[index_]) {
    base::Result<void> mixed;
    switch (token) {
      case Token::E: {
        auto e = GenerateKeypair(config_.EphemeralRandom);
        if (!e) return std::unexpected(e.error());
        e_ = std::move(*e);
        std::copy(e_->Public.begin(), e_->Public.end(), out.begin() + static_cast<long>(pos));
        pos += kDHLen;
        // The ephemeral key travels in the clear but enters the hash, so a change in transit makes
        // the two sides' hashes diverge.
        symmetric_.MixHash(e_->Public);
        break;
      }
      case Token::S: {
        // In this pattern S comes after EE, so a key is already set and the field takes 48 bytes:
        // 32 of key and 16 of tag.
        auto n = symmetric_.EncryptAndHash(s.Public, out.subspan(pos));
        if (!n) return std::unexpected(n.error());
        pos += *n;
        break;
      }
      case Token::EE:
      case Token::ES:
      case Token::SE:
        mixed = MixDH(token);
        break;
    }
    if (!mixed) return std::unexpected(mixed.error());
  }
  // The payload comes last and so uses the newest key. The first message has no key yet, and its
  // payload goes out readable.
  auto n = symmetric_.EncryptAndHash(payload, out.subspan(pos));
  if (!n) return std::unexpected(n.error());
  return pos + *n;
}

base::Result<base::Bytes> HandshakeState::ReadMessage(base::ByteSpan message) {
  if (auto ok = Usable(false); !ok) return std::unexpected(ok.error());
  auto payload = Read(message);
  if (!payload) {
    failed_ = true;
    return payload;
  }
  ++index_;
  return payload;
}

base::Result<base::Bytes> HandshakeState::Read(base::ByteSpan message) {
  if (message.size() < kOverhead[index_]) {
    return std::unexpected(base::Error(
        fmt::format("noise: handshake message {} of {} bytes is shorter than the {} it needs",
                    index_ + 1, message.size(), kOverhead[index_])));
  }
  base::ByteReader reader(message);
  for (Token token : kPattern[index_]) {
    base::Result<void> mixed;
    switch (token) {
      case Token::E: {
        auto key = reader.ReadBytes(kDHLen);
        if (!key) return std::unexpected(key.error());
        re_.emplace();
        std::copy(key->begin(), key->end(), re_->begin());
        symmetric_.MixHash(*key);
        break;
      }
      case Token::S: {
        auto sealed = reader.ReadBytes(kDHLen + (symmetric_.HasKey() ? kTagLen : 0));
        if (!sealed) return std::unexpected(sealed.error());
        DHPublicKey key{};
        auto n = symmetric_.DecryptAndHash(*sealed, key);
        if (!n) return std::unexpected(n.error());
        // Stored only after decryption succeeded, so RemoteStatic() stays empty when the field was
        // altered.
        rs_ = key;
        break;
      }
      case Token::EE:
      case Token::ES:
      case Token::SE:
        mixed = MixDH(token);
        break;
    }
    if (!mixed) return std::unexpected(mixed.error());
  }
  // Whatever follows the tokens is the payload, with its tag once a key is set. The buffer starts
  // at the sealed size and is cut afterwards: 18 bytes left in the second message become a payload
  // of 2.
  base::ByteSpan rest = reader.Rest();
  base::Bytes payload(rest.size());
  auto n = symmetric_.DecryptAndHash(rest, payload);
  if (!n) return std::unexpected(n.error());
  payload.resize(*n);
  return payload;
}

std::optional<std::pair<CipherState, CipherState>> HandshakeState::TakeCipherStates() {
  // Splitting twice would give two sets of states with the same keys and counters, and so repeated
  // nonces.
  if (!Finished() || failed_ || split_taken_) return std::nullopt;
  split_taken_ = true;
  return symmetric_.Split();
}

}  // namespace p2p::noise
