#pragma once

// What both sides of an exchange hold on its stream: the stream attached to the AutoNAT service
// with a message's worth of memory reserved, given back when the exchange ends, and the stream
// then closed (reset first when the exchange failed).

#include <memory>

#include "base/result.h"
#include "p2p-stack/core/network/network.h"

namespace p2p::autonat {

class streamHold {
 public:
  // Attaches and reserves; a refusal is logged, resets the stream and is returned.
  [[nodiscard]] static base::Result<std::unique_ptr<streamHold>> Take(
      std::shared_ptr<network::Stream> s);
  ~streamHold();
  streamHold(const streamHold&) = delete;
  streamHold& operator=(const streamHold&) = delete;

  // Makes the end a reset: the peer must not take a half exchange for a whole one.
  void Fail() { failed_ = true; }

 private:
  explicit streamHold(std::shared_ptr<network::Stream> s) : s_(std::move(s)) {}
  const std::shared_ptr<network::Stream> s_;
  bool failed_ = false;
};

}  // namespace p2p::autonat
