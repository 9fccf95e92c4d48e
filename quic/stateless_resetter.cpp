/*
 * Derives stateless reset tokens from connection IDs with an OpenSSL HMAC. newStatelessResetter
 * sets up and keys the context once; each token then runs one update and final on it and readies
 * it for the next. All tokens share that context, so a mutex guards the whole sequence.
 */
#include "quic/stateless_resetter.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "quic/internal/protocol/panic.h"

namespace quic {
namespace {

// Takes the oldest entry from the calling thread's OpenSSL error queue. An empty queue gives code
// 0 and the generic text.
std::string OpenSSLError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256] = {};
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

}  // namespace

statelessResetter::~statelessResetter() {
  EVP_MAC_CTX_free(h_);
  EVP_MAC_free(mac_);
}

protocol::StatelessResetToken statelessResetter::GetStatelessResetToken(
    const protocol::ConnectionID& id) {
  // Sized for the largest digest; HMAC-SHA256 fills 32 bytes, of which the token takes the first
  // 16.
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  size_t mac_len = 0;
  std::lock_guard lock(mx_);
  const base::ByteSpan data = id.Span();
  // A keyed HMAC fails only on a broken library; no input of the peer can get here otherwise.
  if (EVP_MAC_update(h_, data.data(), data.size()) != 1 ||
      EVP_MAC_final(h_, mac.data(), &mac_len, mac.size()) != 1 || mac_len < 16 ||
      EVP_MAC_init(h_, nullptr, 0, nullptr) != 1) {
    protocol::Panic("statelessResetter: HMAC-SHA256 failed: " + OpenSSLError());
  }
  protocol::StatelessResetToken token{};
  std::copy_n(mac.begin(), token.size(), token.begin());
  return token;
}

base::Result<std::unique_ptr<statelessResetter>> newStatelessResetter(
    const std::optional<StatelessResetKey>& key) {
  StatelessResetKey k{};
  if (key) {
    k = *key;
  } else if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
    return std::unexpected(
        base::Error(fmt::format("failed to draw a stateless reset key: {}", OpenSSLError())));
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* h = mac == nullptr ? nullptr : EVP_MAC_CTX_new(mac);
  // A writable array, because the OSSL_PARAM constructor takes a non-const char pointer. The size
  // 0 passed below makes it measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  const bool keyed = h != nullptr && EVP_MAC_init(h, k.data(), k.size(), params) == 1;
  // Wipes the local copy before the outcome is checked, so neither path leaves it on the stack.
  OPENSSL_cleanse(k.data(), k.size());
  if (!keyed) {
    // Both free functions accept null, so this covers a failure at any of the three steps.
    EVP_MAC_CTX_free(h);
    EVP_MAC_free(mac);
    return std::unexpected(
        base::Error(fmt::format("failed to key the stateless reset HMAC: {}", OpenSSLError())));
  }
  return std::unique_ptr<statelessResetter>(new statelessResetter(mac, h));
}

}  // namespace quic
