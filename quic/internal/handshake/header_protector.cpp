/*
 * Hides and restores the first byte and packet number of QUIC headers, using a mask made by
 * AES-ECB or raw ChaCha20. The factory expands a header protection key from the traffic secret and
 * picks the class by suite. From then on both directions go through that class's Apply, which
 * checks the sizes, derives the mask from the ciphertext sample and XORs it into the caller's
 * bytes. The key is set once at construction, while the cipher context and mask buffer are
 * rewritten by each call. Bad sizes and libcrypto failures panic, so callers get no error to
 * handle.
 */
#include "quic/internal/handshake/header_protector.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "quic/internal/handshake/hkdf.h"
#include "quic/internal/handshake/hkdf_labels.h"
#include "quic/internal/protocol/panic.h"

namespace quic::handshake {
namespace {

constexpr size_t kSampleSize = 16;
constexpr size_t kMaxPacketNumberLen = 4;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Four packet number bytes use mask bytes 1 to 4, the last of ChaCha20's five-byte mask, so this
// limit also keeps ApplyMask inside its buffer. An empty pn_bytes passes, and then only the first
// byte changes.
void CheckSizes(base::ByteSpan sample, std::span<uint8_t> pn_bytes) {
  if (sample.size() != kSampleSize) protocol::Panic("invalid sample size");
  if (pn_bytes.size() > kMaxPacketNumberLen) protocol::Panic("invalid packet number length");
}

// XORs the mask into the header: masking and unmasking are the same operation.
void ApplyMask(std::span<const uint8_t> mask, bool is_long_header, uint8_t& first_byte,
               std::span<uint8_t> pn_bytes) {
  // The header form comes from the constructor, not from the byte itself. With mask[0] = 0xff, a
  // short header's 0x40 becomes 0x5f and a long header's 0xc3 becomes 0xcc; the high bits stay
  // readable while masked.
  first_byte ^= mask[0] & (is_long_header ? 0x0f : 0x1f);
  // mask[0] is spent on the first byte, hence the offset: a two-byte packet number takes mask[1]
  // and mask[2].
  for (size_t i = 0; i < pn_bytes.size(); ++i) pn_bytes[i] ^= mask[i + 1];
}

class aesHeaderProtector final : public headerProtector {
 public:
  aesHeaderProtector(base::ByteSpan key, bool is_long_header)
      : block_(EVP_CIPHER_CTX_new()), isLongHeader_(is_long_header) {
    // The key length alone selects the AES variant. A 24-byte AES-192 key ends up as nullptr too
    // and panics below.
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                               : key.size() == 32 ? EVP_aes_256_ecb()
                                                  : nullptr;
    if (cipher == nullptr) {
      protocol::Panic(fmt::format("error creating new AES cipher: crypto/aes: invalid key size {}",
                                  key.size()));
    }
    // The key is scheduled once here, and Apply only feeds blocks through. The null check comes
    // first, so a failed allocation never reaches the init call.
    if (!block_ || EVP_EncryptInit_ex(block_.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(block_.get(), 0) != 1) {
      protocol::Panic(fmt::format("error creating new AES cipher: {}",
                                  ERR_reason_error_string(ERR_get_error())));
    }
  }

  // Unmasking also runs the cipher in the encrypt direction, since both ends need the same mask
  // and the sample itself is never decrypted.
  void DecryptHeader(base::ByteSpan sample, uint8_t& first_byte,
                     std::span<uint8_t> pn_bytes) override {
    Apply(sample, first_byte, pn_bytes);
  }
  void EncryptHeader(base::ByteSpan sample, uint8_t& first_byte,
                     std::span<uint8_t> pn_bytes) override {
    Apply(sample, first_byte, pn_bytes);
  }

 private:
  void Apply(base::ByteSpan sample, uint8_t& first_byte, std::span<uint8_t> pn_bytes) {
    CheckSizes(sample, pn_bytes);
    // ECB without padding: one block in, one block out, no state carried between calls.
    int n = 0;
    // The count check ensures that the whole block was written; otherwise mask_ could still hold
    // bytes of an earlier call.
    if (EVP_EncryptUpdate(block_.get(), mask_.data(), &n, sample.data(), kSampleSize) != 1 ||
        n != static_cast<int>(kSampleSize)) {
      protocol::Panic("AES header protection failed");
    }
    ApplyMask(mask_, isLongHeader_, first_byte, pn_bytes);
  }

  // Holds a full AES block, though ApplyMask reads at most the first five bytes.
  std::array<uint8_t, kSampleSize> mask_{};
  Ctx block_;
  bool isLongHeader_;
};

class chachaHeaderProtector final : public headerProtector {
 public:
  chachaHeaderProtector(base::ByteSpan key, bool is_long_header)
      : stream_(EVP_CIPHER_CTX_new()), isLongHeader_(is_long_header) {
    if (key.size() != 32) protocol::Panic("chacha20: wrong key size");
    // Only the key is set here. The IV differs for each sample and is supplied in Apply.
    if (!stream_ ||
        EVP_EncryptInit_ex(stream_.get(), EVP_chacha20(), nullptr, key.data(), nullptr) != 1) {
      protocol::Panic("chacha20: key setup failed");
    }
  }

  void DecryptHeader(base::ByteSpan sample, uint8_t& first_byte,
                     std::span<uint8_t> pn_bytes) override {
    Apply(sample, first_byte, pn_bytes);
  }
  void EncryptHeader(base::ByteSpan sample, uint8_t& first_byte,
                     std::span<uint8_t> pn_bytes) override {
    Apply(sample, first_byte, pn_bytes);
  }

 private:
  void Apply(base::ByteSpan sample, uint8_t& first_byte, std::span<uint8_t> pn_bytes) {
    CheckSizes(sample, pn_bytes);
    // libcrypto's 16-byte ChaCha20 IV is the little-endian block counter followed by the 12-byte
    // nonce, which is exactly the layout of the sample (RFC 9001, section 5.4.4).
    static constexpr std::array<uint8_t, 5> kZeros{};
    int n = 0;
    // The null cipher and key keep those from the constructor and replace just the IV, which also
    // restarts the keystream; without this, a second call would continue the previous one.
    // Encrypting zeros yields the keystream itself, five bytes for one first byte plus up to four
    // packet number bytes.
    if (EVP_EncryptInit_ex(stream_.get(), nullptr, nullptr, nullptr, sample.data()) != 1 ||
        EVP_EncryptUpdate(stream_.get(), mask_.data(), &n, kZeros.data(), kZeros.size()) != 1) {
      protocol::Panic("ChaCha20 header protection failed");
    }
    ApplyMask(mask_, isLongHeader_, first_byte, pn_bytes);
  }

  std::array<uint8_t, 5> mask_{};
  Ctx stream_;
  bool isLongHeader_;
};

}  // namespace

std::unique_ptr<headerProtector> newHeaderProtector(const cipherSuite& suite,
                                                    base::ByteSpan traffic_secret,
                                                    bool is_long_header,
                                                    protocol::Version version) {
  // The length must suit the class chosen below: 16 or 32 bytes for AES, exactly 32 for ChaCha20,
  // or its constructor panics.
  const base::Bytes hp_key =
      HkdfExpandLabel(suite.Hash, traffic_secret, {}, HeaderProtectionLabel(version), suite.KeyLen);
  switch (suite.ID) {
    // One class serves both AES suites, because the length of hp_key already tells AES-128 from
    // AES-256.
    case kTLSAES128GCMSHA256:
    case kTLSAES256GCMSHA384:
      return std::make_unique<aesHeaderProtector>(hp_key, is_long_header);
    case kTLSChaCha20Poly1305SHA256:
      return std::make_unique<chachaHeaderProtector>(hp_key, is_long_header);
    default:
      protocol::Panic(fmt::format("Invalid cipher suite id: {}", suite.ID));
  }
}

}  // namespace quic::handshake
