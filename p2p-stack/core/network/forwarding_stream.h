/*
 * Passes stream calls through to one wrapped stream and returns its results and errors unchanged.
 * A subclass overrides the operations it wants to alter and reaches the original behaviour through
 * inner(). The wrapper adds no state beyond the shared pointer.
 */
#pragma once

// ForwardingStream: a stream that hands every operation to the stream it wraps, for wrappers
// that change a few operations and keep the rest.
// Threading: as the wrapped stream's.

#include <memory>

#include "p2p-stack/core/network/network.h"

namespace p2p::network {

class ForwardingStream : public Stream {
 public:
  // The pointer is not checked, and every operation dereferences it, so `inner` must not be null.
  explicit ForwardingStream(std::shared_ptr<Stream> inner) : inner_(std::move(inner)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  base::Result<void> Close() override { return inner_->Close(); }
  base::Result<void> CloseRead() override { return inner_->CloseRead(); }
  base::Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  base::Result<void> Reset() override { return inner_->Reset(); }
  base::Result<void> ResetWithError(StreamErrorCode code) override {
    return inner_->ResetWithError(code);
  }
  // This reaches the wrapped stream's SetDeadline directly; a subclass that overrides
  // SetReadDeadline or SetWriteDeadline is not called from here and must override this one too.
  base::Result<void> SetDeadline(std::optional<base::Time> t) override {
    return inner_->SetDeadline(t);
  }
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override {
    return inner_->SetReadDeadline(t);
  }
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override {
    return inner_->SetWriteDeadline(t);
  }
  // The return type is qualified because inside this class plain Conn names the method.
  [[nodiscard]] std::shared_ptr<network::Conn> Conn() const override { return inner_->Conn(); }
  [[nodiscard]] std::string ID() const override { return inner_->ID(); }
  [[nodiscard]] protocol::ID Protocol() const override { return inner_->Protocol(); }
  [[nodiscard]] std::shared_ptr<StreamScope> Scope() const override { return inner_->Scope(); }
  base::Result<void> SetProtocol(const protocol::ID& proto) override {
    return inner_->SetProtocol(proto);
  }
  [[nodiscard]] Stats Stat() const override { return inner_->Stat(); }

 protected:
  [[nodiscard]] Stream& inner() const { return *inner_; }

 private:
  // Shared ownership keeps the wrapped stream alive as long as the wrapper, and the pointer never
  // changes after construction.
  const std::shared_ptr<Stream> inner_;
};

}  // namespace p2p::network
