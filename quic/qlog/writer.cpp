/*
 * Moves events from the threads that record them to a sink, through a bounded queue and one task.
 * RecordEvent stamps and queues; Run writes the header, then pops, encodes and writes until the
 * queue is closed and empty. The first write error is kept in encodeErr_, which turns later writes
 * into no-ops and makes Close abort the sink.
 */
#include "quic/qlog/writer.h"

#include <string_view>

#include <fmt/format.h>

#include "quic/internal/utils/std_log.h"

namespace quic::qlog {
namespace {

base::ByteSpan AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

writer::writer(std::unique_ptr<Sink> w, trace tr, base::Time referenceTime)
    : w_(std::move(w)),
      tr_(std::move(tr)),
      referenceTime_(referenceTime),
      task_(std::make_unique<base::Task>([this](const base::Context& ctx) { Run(ctx); },
                                         base::TaskOptions{.name = "qlog-writer"})) {}

writer::~writer() { Close(); }

void writer::RecordEvent(base::Time t, std::unique_ptr<const eventDetails> details) {
  // Fails only once the queue is closed: the event comes too late for the trace.
  (void)events_.Push(base::Background(),
                     event{.RelativeTime = t - referenceTime_, .Details = std::move(details)});
}

void writer::Write(base::ByteSpan data) {
  if (encodeErr_) return;
  if (auto r = w_->Write(data); !r) encodeErr_ = std::move(r).error();
}

void writer::Run(const base::Context& ctx) {
  Write(AsBytes(HeaderRecord(tr_, CodeVersion())));
  for (;;) {
    auto ev = events_.Pop(ctx);
    if (!ev) return;  // closed and drained
    // Goes back to Pop rather than returning: if the loop ended here, a producer waiting on the
    // full queue would get no more room.
    if (encodeErr_) continue;
    static constexpr char kSeparator[] = {kRecordSeparator};
    static constexpr char kLineFeed[] = {'\n'};
    Write(AsBytes(std::string_view(kSeparator, 1)));
    Write(AsBytes(EventJSON(*ev)));
    Write(AsBytes(std::string_view(kLineFeed, 1)));
  }
}

void writer::Close() {
  if (closed_) return;
  closed_ = true;
  // The queue is closed before the join because Run ends only when Pop finds it closed and
  // drained. Only after the join may this thread read encodeErr_ and use the sink.
  events_.Close();
  task_->Join();
  if (encodeErr_) {
    utils::StdLog(fmt::format("exporting qlog failed: {}", *encodeErr_));
    w_->Abort();
    return;
  }
  if (auto r = w_->Close(); !r) utils::StdLog(fmt::format("exporting qlog failed: {}", r.error()));
}

}  // namespace quic::qlog
