/*
 * Encrypts a raw connection with one XSalsa20 stream per direction, each set up lazily by the
 * first Read or Write. The writer sends a random nonce ahead of its data and the reader takes it
 * off before decrypting. Reads and writes touch separate stream state, which lets one of each
 * overlap.
 */
#include "p2p-stack/p2p/net/pnet/psk_conn.h"

#include <algorithm>

#include <sodium.h>

#include "base/buffer_pool.h"
#include "base/error.h"
#include "base/full_io.h"
#include "base/random.h"

namespace p2p::pnet {
namespace {

const base::Error& ErrShortNonce() {
  static const base::Error& err =
      *new base::Error(network::NewPNetError("privnet: could not read full nonce"));
  return err;
}

}  // namespace

base::Result<std::shared_ptr<network::RawConn>> NewProtectedConn(
    std::span<const uint8_t> psk, std::shared_ptr<network::RawConn> insecure) {
  // Checked before first<>, which requires that many bytes.
  if (psk.size() != XSalsa20Stream::kKeySize) {
    return std::unexpected(base::Error("expected 32 byte PSK"));
  }
  if (insecure == nullptr) {
    return std::unexpected(network::NewPNetError("privnet: insecure is nil"));
  }
  return std::make_shared<pskConn>(psk.first<XSalsa20Stream::kKeySize>(), std::move(insecure));
}

pskConn::pskConn(std::span<const uint8_t, XSalsa20Stream::kKeySize> psk,
                 std::shared_ptr<network::RawConn> raw)
    : raw_(std::move(raw)) {
  std::copy(psk.begin(), psk.end(), psk_.begin());
}

// sodium_memzero is not optimised away, as a plain memset before destruction could be.
pskConn::~pskConn() { sodium_memzero(psk_.data(), psk_.size()); }

base::Result<size_t> pskConn::Read(std::span<uint8_t> buf) {
  if (!read_s20_.has_value()) {
    std::array<uint8_t, XSalsa20Stream::kNonceSize> nonce;
    if (auto r = base::ReadFull(*raw_, nonce); !r.has_value()) {
      return std::unexpected(base::Errorf("{}: {}", ErrShortNonce(), r.error()));
    }
    // Set only once the whole nonce has arrived.
    read_s20_.emplace(psk_, nonce);
  }
  auto n = raw_->Read(buf);
  // Only the bytes received are decrypted, so the key stream stays in step after a short read.
  if (n.has_value() && *n > 0) read_s20_->Xor(buf.first(*n), buf.first(*n));
  return n;
}

base::Result<size_t> pskConn::Write(std::span<const uint8_t> data) {
  if (!write_s20_.has_value()) {
    std::array<uint8_t, XSalsa20Stream::kNonceSize> nonce;
    base::SecureRandom(nonce);
    if (auto n = raw_->Write(nonce); !n.has_value()) return std::unexpected(n.error());
    write_s20_.emplace(psk_, nonce);
  }
  // The caller's data is const, so the ciphertext needs its own buffer.
  base::Buffer out = base::SharedBufferPool().Get(data.size());
  write_s20_->Xor(out.Data(), data);
  auto n = raw_->Write(out.Data());
  (void)out.Release();
  return n;
}

}  // namespace p2p::pnet
