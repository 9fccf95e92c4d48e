#pragma once

#include <memory>
#include <optional>

#include "base/chan.h"
#include "base/error.h"
#include "base/task.h"
#include "base/time.h"
#include "quic/qlog/sink.h"
#include "quic/qlog/trace.h"

namespace quic::qlog {

// Writes one trace: the header record at once, then every queued event, on a task of its own.
// A slow sink slows the producers (the queue holds 50 events) instead of growing memory; a
// failing one ends the output, and the events are then taken and dropped so that nobody waits.
// The connection never sees the trace's errors: Close reports them on standard error.
// Threading: RecordEvent from any thread; Close once, from the owner.
class writer {
 public:
  static constexpr size_t kQueueSize = 50;

  // Starts the writer task. `referenceTime` is the instant of `tr`'s reference time on the
  // clock the events' times come from.
  writer(std::unique_ptr<Sink> w, trace tr, base::Time referenceTime);
  // Closes the trace if Close was not called.
  ~writer();
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  // Queues the event that happened at `t`; waits while the queue is full. Dropped once the
  // writer is closed.
  void RecordEvent(base::Time t, std::unique_ptr<const eventDetails> details);

  // Takes no more events, waits until the queued ones are written, then closes the sink, or
  // aborts it when a write failed: a trace with a hole in it is no use to anyone, and a sink
  // left open would hold its file for the life of the process.
  void Close();

 private:
  void Run(const base::Context& ctx);
  void Write(base::ByteSpan data);

  std::unique_ptr<Sink> w_;
  const trace tr_;
  const base::Time referenceTime_;
  base::Chan<event> events_{kQueueSize};
  // Set and read by the task only, and by Close once the task has ended.
  std::optional<base::Error> encodeErr_;
  bool closed_ = false;
  // Last: started once everything it uses is in place, joined first.
  std::unique_ptr<base::Task> task_;
};

}  // namespace quic::qlog
