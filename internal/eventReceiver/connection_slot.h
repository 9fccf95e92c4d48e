#pragma once

// A handler's way to give its connection slot back while it waits on something other than its
// client, such as the data-plane command lock: the events that the running command sends to its
// own socket must find a free slot, however many commands wait behind it.

#include <functional>

namespace zerla::eventReceiver {

// For a handler about to wait: its connection stops counting against the server's
// max_connections and counts against its max_waiting instead. False when max_waiting is reached
// (the server counts the refusal); true on a thread that serves no connection, where there is
// nothing to give back. Idempotent per connection.
[[nodiscard]] bool LeaveConnectionSlot();

// Makes `leave` the calling thread's LeaveConnectionSlot for the scope's lifetime; the server
// installs one around each handler.
class ScopedSlotLeaver {
 public:
  explicit ScopedSlotLeaver(std::function<bool()> leave);
  ~ScopedSlotLeaver();
  ScopedSlotLeaver(const ScopedSlotLeaver&) = delete;
  ScopedSlotLeaver& operator=(const ScopedSlotLeaver&) = delete;

 private:
  std::function<bool()> leave_;
  std::function<bool()>* previous_;
};

}  // namespace zerla::eventReceiver
