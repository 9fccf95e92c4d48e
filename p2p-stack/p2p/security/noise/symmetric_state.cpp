/*
 * Keeps the running secrets of a Noise handshake, with OpenSSL doing the hashing. h_ collects a
 * hash of the transcript, ck_ collects the key agreement results, and cipher_ holds the key last
 * derived from them. Encrypting and decrypting authenticate against h_ and then fold the
 * ciphertext into it, so both sides have to make matching calls in the same order or the next
 * keyed message will not open. Split derives the transport keys from the final ck_.
 */
#include "p2p-stack/p2p/security/noise/symmetric_state.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <memory>
#include <new>

namespace p2p::noise {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Allocation failure is the only way these fail; it is thrown, and the handshake's guard turns it
// into the handshake's error.
void Require(bool ok) {
  if (!ok) throw std::bad_alloc();
}

Hash HmacSha256(const Hash& key, std::initializer_list<base::ByteSpan> parts) {
  base::Bytes message;
  for (base::ByteSpan part : parts) message.insert(message.end(), part.begin(), part.end());
  Hash out{};
  unsigned int len = 0;
  Require(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(),
               message.size(), out.data(), &len) != nullptr &&
          len == out.size());
  // The joined copy can hold key material, so it is wiped before its memory is released.
  OPENSSL_cleanse(message.data(), message.size());
  return out;
}

}  // namespace

Hash Sha256(std::initializer_list<base::ByteSpan> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  Require(ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1);
  for (base::ByteSpan part : parts) {
    Require(EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1);
  }
  Hash out{};
  Require(EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr) == 1);
  return out;
}

std::pair<Hash, Hash> Hkdf2(const Hash& chaining_key, base::ByteSpan input) {
  Hash temp_key = HmacSha256(chaining_key, {input});
  static constexpr uint8_t kOne[] = {0x01};
  static constexpr uint8_t kTwo[] = {0x02};
  Hash first = HmacSha256(temp_key, {kOne});
  // The second output is chained to the first: its HMAC input is the 32 bytes of first followed by
  // 0x02, 33 bytes in all.
  Hash second = HmacSha256(temp_key, {first, kTwo});
  OPENSSL_cleanse(temp_key.data(), temp_key.size());
  return {first, second};
}

SymmetricState::SymmetricState(std::string_view protocol_name) {
  const base::ByteSpan name(reinterpret_cast<const uint8_t*>(protocol_name.data()),
                            protocol_name.size());
  // A name of exactly 32 bytes is still copied as it is, and one of 33 is hashed. A shorter one
  // leaves the zeros that h_ was initialised with.
  if (name.size() <= kHashLen) {
    std::copy(name.begin(), name.end(), h_.begin());
  } else {
    h_ = Sha256({name});
  }
  ck_ = h_;
}

void SymmetricState::MixKey(base::ByteSpan input_key_material) {
  auto [ck, temp_k] = Hkdf2(ck_, input_key_material);
  ck_ = ck;
  cipher_.InitializeKey(temp_k);
  OPENSSL_cleanse(temp_k.data(), temp_k.size());
}

void SymmetricState::MixHash(base::ByteSpan data) { h_ = Sha256({h_, data}); }

base::Result<size_t> SymmetricState::EncryptAndHash(base::ByteSpan plaintext,
                                                    std::span<uint8_t> out) {
  auto written = cipher_.EncryptWithAd(h_, plaintext, out);
  if (!written) return written;
  // Mixes in only the bytes written, as out may be longer. A failed encryption returns earlier and
  // leaves h_ unchanged.
  MixHash(out.first(*written));
  return written;
}

base::Result<size_t> SymmetricState::DecryptAndHash(base::ByteSpan ciphertext,
                                                    std::span<uint8_t> out) {
  auto written = cipher_.DecryptWithAd(h_, ciphertext, out);
  if (!written) return written;
  // Mixes in the ciphertext and not the plaintext, because that is what the sender mixed in; this
  // keeps the two hashes equal.
  MixHash(ciphertext);
  return written;
}

std::pair<CipherState, CipherState> SymmetricState::Split() const {
  // Takes no new input, so both sides get the same two keys from an equal ck_. The state itself is
  // not changed.
  auto [k1, k2] = Hkdf2(ck_, {});
  std::pair<CipherState, CipherState> states;
  states.first.InitializeKey(k1);
  states.second.InitializeKey(k2);
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
  return states;
}

}  // namespace p2p::noise
