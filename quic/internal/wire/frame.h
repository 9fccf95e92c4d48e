#pragma once

#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/version.h"

namespace quic::wire {

// What every frame record offers: its wire form, its exact size, and its debug-log text.
// Records are plain values with public fields; copying a record through this base is refused so
// that nothing is sliced.
class Frame {
 public:
  virtual ~Frame() = default;

  // Appends the frame's wire form to `b`. Only a frame that cannot be written at all fails.
  [[nodiscard]] virtual base::Result<void> Append(base::Bytes& b, protocol::Version v) const = 0;
  // The exact number of bytes Append writes.
  [[nodiscard]] virtual protocol::ByteCount Length(protocol::Version v) const = 0;
  // The frame as the frame log shows it ("&wire.MaxDataFrame{MaximumData: 10}").
  [[nodiscard]] virtual std::string String() const = 0;

 protected:
  Frame() = default;
  Frame(const Frame&) = default;
  Frame& operator=(const Frame&) = default;
  Frame(Frame&&) = default;
  Frame& operator=(Frame&&) = default;
};

}  // namespace quic::wire
