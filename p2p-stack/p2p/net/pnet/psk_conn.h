#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"
#include "p2p-stack/core/network/pnet.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/p2p/net/pnet/xsalsa20_stream.h"

namespace p2p::pnet {

// Wraps a raw connection for a private network: each direction starts with a random 24-byte
// nonce, sent in front of its first bytes, and then carries the bytes XORed with the XSalsa20
// key stream of the pre-shared key and that nonce. Only nodes holding the key can complete a
// handshake over it. One Read may run alongside one Write; each direction is used by one
// caller at a time.
[[nodiscard]] base::Result<std::shared_ptr<network::RawConn>> NewProtectedConn(
    std::span<const uint8_t> psk, std::shared_ptr<network::RawConn> insecure);

class pskConn final : public network::RawConn {
 public:
  pskConn(std::span<const uint8_t, XSalsa20Stream::kKeySize> psk,
          std::shared_ptr<network::RawConn> raw);
  ~pskConn() override;

  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf) override;
  [[nodiscard]] base::Result<size_t> Write(std::span<const uint8_t> data) override;
  base::Result<void> Close() override { return raw_->Close(); }
  [[nodiscard]] network::NetAddr LocalAddr() const override { return raw_->LocalAddr(); }
  [[nodiscard]] network::NetAddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  base::Result<void> SetDeadline(std::optional<base::Time> t) override {
    return raw_->SetDeadline(t);
  }
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override {
    return raw_->SetReadDeadline(t);
  }
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override {
    return raw_->SetWriteDeadline(t);
  }

 private:
  std::shared_ptr<network::RawConn> raw_;
  std::array<uint8_t, XSalsa20Stream::kKeySize> psk_;
  std::optional<XSalsa20Stream> write_s20_;
  std::optional<XSalsa20Stream> read_s20_;
};

}  // namespace p2p::pnet
