#pragma once

#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "p2p-stack/core/network/security.h"

namespace p2p::network {

// A connection whose addresses and deadlines are those of the raw connection under it, as are
// its reads, writes and close unless a wrapper overrides them. `Base` is RawConn or one of its
// refinements.
template <typename Base>
class RawForwarder : public Base {
 public:
  explicit RawForwarder(std::shared_ptr<RawConn> raw) : raw_(std::move(raw)) {}

  base::Result<void> Close() override { return raw_->Close(); }
  [[nodiscard]] NetAddr LocalAddr() const override { return raw_->LocalAddr(); }
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf) override {
    return raw_->Read(buf);
  }
  [[nodiscard]] NetAddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  base::Result<void> SetDeadline(std::optional<base::Time> t) override {
    return raw_->SetDeadline(t);
  }
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override {
    return raw_->SetReadDeadline(t);
  }
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override {
    return raw_->SetWriteDeadline(t);
  }
  [[nodiscard]] base::Result<size_t> Write(std::span<const uint8_t> data) override {
    return raw_->Write(data);
  }

 protected:
  const std::shared_ptr<RawConn> raw_;
};

// A secured connection over a raw one, as a secure channel builds it.
class ConnOverRaw : public RawForwarder<SecureConn> {
 public:
  using RawForwarder::RawForwarder;
};

}  // namespace p2p::network
