#pragma once

#include <memory>
#include <vector>

#include "base/signal.h"

namespace quic {

// Stream readers to wake once the run loop has handled a batch of received packets. Waking a
// reader for each STREAM frame costs a futex wake per packet, and the woken reader then contends
// for the stream's lock with the frames still arriving; woken once per batch, it finds all of
// the batch's data there. Each reader is added at most once per wait (the stream takes its
// waiting flag when it adds it). Holding the signals shared keeps a wake safe when its stream
// is gone before the batch ends. One thread (the run loop) only.
class readerWakes {
 public:
  readerWakes() = default;
  readerWakes(const readerWakes&) = delete;
  readerWakes& operator=(const readerWakes&) = delete;
  // No way out of a batch loses a wake.
  ~readerWakes() { RaiseAll(); }

  void Add(std::shared_ptr<base::Signal> reader) { readers_.push_back(std::move(reader)); }
  // Raises every added reader once and empties the list; its storage stays for the next batch.
  void RaiseAll() {
    for (const std::shared_ptr<base::Signal>& reader : readers_) reader->Raise();
    readers_.clear();
  }
  [[nodiscard]] size_t Pending() const { return readers_.size(); }

 private:
  std::vector<std::shared_ptr<base::Signal>> readers_;
};

}  // namespace quic
