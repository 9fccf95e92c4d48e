/*
 * Passes stream calls straight to a wrapped stream and returns its results unchanged. A subclass
 * overrides the calls it wants to alter and reaches the wrapped stream through forwarded().
 */
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "quic/stream_interfaces.h"

namespace quic::http3 {

// A stream whose operations go to the stream it wraps, unless a subclass takes them over.
class forwardingStream : public Stream {
 public:
  // The pointer must not be null, as the methods dereference it unchecked. Sharing it keeps the
  // wrapped stream alive as long as this object.
  explicit forwardingStream(std::shared_ptr<Stream> forwarded) : forwarded_(std::move(forwarded)) {}

  [[nodiscard]] IOResult Read(std::span<uint8_t> p) override { return forwarded_->Read(p); }
  [[nodiscard]] IOResult Write(base::ByteSpan p) override { return forwarded_->Write(p); }
  [[nodiscard]] base::Result<void> Close() override { return forwarded_->Close(); }
  void CancelRead(wire::StreamErrorCode code) override { forwarded_->CancelRead(code); }
  void CancelWrite(wire::StreamErrorCode code) override { forwarded_->CancelWrite(code); }
  [[nodiscard]] base::Context Context() const override { return forwarded_->Context(); }
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override {
    return forwarded_->SetReadDeadline(t);
  }
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override {
    return forwarded_->SetWriteDeadline(t);
  }
  // Goes to the wrapped stream's own SetDeadline, so a subclass overriding only SetReadDeadline or
  // SetWriteDeadline does not see this call.
  base::Result<void> SetDeadline(std::optional<base::Time> t) override {
    return forwarded_->SetDeadline(t);
  }
  [[nodiscard]] protocol::StreamID StreamID() const override { return forwarded_->StreamID(); }

 protected:
  // Calls through this reference bypass the subclass, so an override can use it without calling
  // itself.
  [[nodiscard]] Stream& forwarded() const { return *forwarded_; }

 private:
  std::shared_ptr<Stream> forwarded_;
};

}  // namespace quic::http3
