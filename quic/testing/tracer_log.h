#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/sync.h"
#include "quic/logging/tracer.h"

namespace quic::testing {

// An endpoint tracer that records what it is told. Thread-safe.
class TracerLog {
 public:
  struct Drop {
    logging::PacketType type;
    protocol::ByteCount size;
    logging::PacketDropReason reason;
  };
  struct Sent {
    wire::Header hdr;
    protocol::ByteCount size;
    size_t frames;
  };

  TracerLog();
  // The tracer to install; it refers to this log, which outlives it.
  [[nodiscard]] std::shared_ptr<logging::Tracer> Tracer() const { return tracer_; }

  [[nodiscard]] std::vector<Drop> Drops() const;
  [[nodiscard]] std::vector<Sent> SentPackets() const;
  [[nodiscard]] int VersionNegotiations() const;
  [[nodiscard]] int Closes() const;
  // Waits (real time, a watchdog) until `n` drops for `reason` were reported.
  [[nodiscard]] bool WaitForDrops(logging::PacketDropReason reason, size_t n) const;
  [[nodiscard]] size_t CountDrops(logging::PacketDropReason reason) const;

 private:
  std::shared_ptr<logging::Tracer> tracer_;
  mutable base::Mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Drop> drops_;
  std::vector<Sent> sent_;
  int version_negotiations_ = 0;
  int closes_ = 0;
};

}  // namespace quic::testing
