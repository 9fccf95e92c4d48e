/*
 * Stands in for a socket with a script. Datagrams and read errors go through one bounded channel,
 * from which ReadPacket takes the next result unless its deadline context ends first. Writes are
 * appended to a list under the mutex, after passing an optional gate that HoldWrites installs and
 * ReleaseWrites opens. The mutex guards the deadline, the gate and the records, and is never held
 * while a read or a held write waits.
 */
#include "quic/testing/scripted_conn.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/select.h"

namespace quic::testing {

void ScriptedConn::Deliver(base::ByteSpan data, const base::Endpoint& from) {
  receivedPacket p;
  p.buffer = pool_.Get(data.size());
  std::copy(data.begin(), data.end(), p.buffer.Data().begin());
  p.data = p.buffer.Data();
  p.remote_addr = from;
  p.rcv_time = base::RealClock().Now();
  (void)reads_.Push(base::Background(), std::move(p));
}

void ScriptedConn::Fail(base::Error err) { (void)reads_.TryPush(std::unexpected(std::move(err))); }

std::vector<ScriptedConn::Write> ScriptedConn::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

// No timer runs: a deadline other than Time::max() counts as already reached and ends the current
// context, which also wakes a ReadPacket waiting on it. Later reads see that ended context until
// Time::max() installs a fresh one.
base::Result<void> ScriptedConn::SetReadDeadline(base::Time deadline) {
  std::lock_guard lock(mu_);
  if (deadline == base::Time::max()) {
    deadline_ = base::WithCancel(base::Background());
  } else {
    deadline_.second(base::kDeadlineExceeded);
  }
  return {};
}

base::Result<size_t> ScriptedConn::ReadFrom(std::span<uint8_t>, base::Endpoint&) {
  return std::unexpected(base::Error("scripted: no plain reads"));
}

base::Result<size_t> ScriptedConn::WriteTo(std::span<const uint8_t> b, const base::Endpoint& to) {
  std::lock_guard lock(mu_);
  writes_.push_back(Write{base::Bytes(b.begin(), b.end()), to});
  return b.size();
}

base::Result<receivedPacket> ScriptedConn::ReadPacket() {
  base::Context deadline;
  {
    std::lock_guard lock(mu_);
    deadline = deadline_.first;
  }
  std::optional<base::Result<receivedPacket>> got;
  base::Select()
      .OnReceive(reads_, [&](base::Result<receivedPacket> r) { got = std::move(r); })
      .OnDone(deadline, [&] { got = std::unexpected(base::kDeadlineExceeded); })
      .Wait();
  return *std::move(got);
}

void ScriptedConn::HoldWrites() {
  std::lock_guard lock(mu_);
  held_ = std::make_shared<base::Event>();
}

void ScriptedConn::ReleaseWrites() {
  std::shared_ptr<base::Event> held;
  {
    std::lock_guard lock(mu_);
    held = std::exchange(held_, nullptr);
  }
  // Writers waiting here share ownership of the event, so it outlives its removal from held_.
  if (held) held->Fire();
}

int ScriptedConn::WritesStarted() const {
  std::lock_guard lock(mu_);
  return writes_started_;
}

base::Result<size_t> ScriptedConn::WritePacket(std::span<const uint8_t> b,
                                               const base::Endpoint& addr, base::Bytes&, uint16_t,
                                               protocol::ECN) {
  std::shared_ptr<base::Event> held;
  {
    std::lock_guard lock(mu_);
    // Counted before the gate, so a test can see a write that has begun but is not yet in
    // Writes().
    ++writes_started_;
    held = held_;
  }
  if (held) (void)held->Wait(base::Background());
  return WriteTo(b, addr);
}

}  // namespace quic::testing
