#pragma once

// A stream that hands everything to the stream it wraps and keeps a copy of what was read from
// it, so that a test sees a message as it came over the wire while the real handler serves it.
// Threading: as the wrapped stream's; Taken() may be called from any thread.

#include <memory>
#include <mutex>
#include <string>

#include "base/sync.h"
#include "p2p-stack/core/network/forwarding_stream.h"

namespace zerla::agentToAgent::testing {

class TeeStream final : public p2p::network::ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;

  // Every byte read so far.
  [[nodiscard]] std::string Taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = inner().Read(buf);
    if (n) {
      std::lock_guard lock(mu_);
      taken_.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return n;
  }

 private:
  mutable base::Mutex mu_;
  std::string taken_;
};

}  // namespace zerla::agentToAgent::testing
