#pragma once

#include "base/bytes.h"
#include "base/result.h"

namespace quic::qlog {

// Where the bytes of one trace go (a file, in the peer-to-peer stack). Called from the trace's
// writer task only, then Close or Abort once, from the writer's Close.
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual base::Result<void> Write(base::ByteSpan data) = 0;
  // Finishes the trace: what was written is kept.
  [[nodiscard]] virtual base::Result<void> Close() = 0;
  // Drops the trace: nothing of it is kept.
  virtual void Abort() = 0;
};

}  // namespace quic::qlog
