#pragma once

// A Noise cipher state for ChaChaPoly: a key (or none yet) and a 64-bit message counter that is
// the nonce. Not thread-safe: each direction of a session owns one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/result.h"

struct evp_cipher_ctx_st;

namespace p2p::noise {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kTagLen = 16;

class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&& other) noexcept;
  CipherState& operator=(CipherState&& other) noexcept;

  void InitializeKey(std::span<const uint8_t, kKeyLen> key);
  [[nodiscard]] bool HasKey() const { return key_.has_value(); }
  [[nodiscard]] uint64_t Nonce() const { return nonce_; }

  // Seals `plaintext` with `ad` into `out`, which needs plaintext.size() + kTagLen bytes and may
  // begin at plaintext.data() (sealing in place). Without a key the plaintext is copied as is.
  // Returns the bytes written.
  [[nodiscard]] base::Result<size_t> EncryptWithAd(base::ByteSpan ad, base::ByteSpan plaintext,
                                                   std::span<uint8_t> out);
  // Opens `ciphertext` into `out` (ciphertext.size() - kTagLen bytes, may begin at
  // ciphertext.data()). A failed check leaves the counter unchanged. Without a key the bytes are
  // copied as is.
  [[nodiscard]] base::Result<size_t> DecryptWithAd(base::ByteSpan ad, base::ByteSpan ciphertext,
                                                   std::span<uint8_t> out);

 private:
  struct CtxDeleter {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  [[nodiscard]] base::Result<void> Start(bool encrypt);

  std::optional<std::array<uint8_t, kKeyLen>> key_;
  uint64_t nonce_ = 0;
  std::unique_ptr<evp_cipher_ctx_st, CtxDeleter> ctx_;
};

}  // namespace p2p::noise
