/*
 * Turns each observer call into one line of text and appends it to a list under a mutex, so tests
 * can compare plain strings. The trace fake keeps the event type and scope and drops the amounts,
 * while the reporter fake writes out its arguments in call order. Both go through Record, so the
 * list shows calls in the order in which they took the lock.
 */
#include "p2p-stack/p2p/host/resource-manager/testing/recording.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace p2p::resource_manager::testing {

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<std::string> Recorder::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Compares whole strings: after "add_stream system", a count of "add_stream" is 0.
size_t Recorder::Count(const std::string& event) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
}

// Lets a test drop the events of its set-up and look at the next step alone.
void Recorder::Clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

void Recorder::Record(std::string event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}

// A refused start leaves no "start" line. The error is copied out, not used up, so a repeated call
// fails in the same way.
base::Result<void> RecordingTrace::Start(const Limiter& /*limiter*/) {
  if (start_error_) return std::unexpected(*start_error_);
  Record("start");
  return {};
}

// Each call is recorded, so a manager that closes its trace twice shows two lines.
base::Result<void> RecordingTrace::Close() {
  Record("close");
  return {};
}

// The limit is not part of the line; a test of limits has to look elsewhere.
void RecordingTrace::CreateScope(const std::string& scope, const Limit& /*limit*/) {
  Record("create_scope " + scope);
}
void RecordingTrace::DestroyScope(const std::string& scope) { Record("destroy_scope " + scope); }
// Priority, size and total are dropped. A size of 0 is recorded too, whereas the real trace leaves
// such an event out.
void RecordingTrace::ReserveMemory(const std::string& scope, uint8_t, int64_t, int64_t) {
  Record("reserve_memory " + scope);
}
void RecordingTrace::BlockReserveMemory(const std::string& scope, uint8_t, int64_t, int64_t) {
  Record("block_reserve_memory " + scope);
}
void RecordingTrace::ReleaseMemory(const std::string& scope, int64_t, int64_t) {
  Record("release_memory " + scope);
}
void RecordingTrace::AddStream(const std::string& scope, network::Direction, int64_t, int64_t) {
  Record("add_stream " + scope);
}
void RecordingTrace::BlockAddStream(const std::string& scope, network::Direction, int64_t,
                                    int64_t) {
  Record("block_add_stream " + scope);
}
void RecordingTrace::RemoveStream(const std::string& scope, network::Direction, int64_t, int64_t) {
  Record("remove_stream " + scope);
}
// Writes the same text as AddStream, because the real trace also gives both forms one event type.
// A call for several streams is still one line, so Count gives calls, not streams.
void RecordingTrace::AddStreams(const std::string& scope, int64_t, int64_t, int64_t, int64_t) {
  Record("add_stream " + scope);
}
void RecordingTrace::BlockAddStreams(const std::string& scope, int64_t, int64_t, int64_t, int64_t) {
  Record("block_add_stream " + scope);
}
// The amounts arrive positive, as for the real trace, which does the negating itself.
void RecordingTrace::RemoveStreams(const std::string& scope, int64_t, int64_t, int64_t, int64_t) {
  Record("remove_stream " + scope);
}
// Direction and descriptor use are dropped, so inbound and outbound connections look alike here.
void RecordingTrace::AddConn(const std::string& scope, network::Direction, bool, int64_t, int64_t,
                             int64_t) {
  Record("add_conn " + scope);
}
void RecordingTrace::BlockAddConn(const std::string& scope, network::Direction, bool, int64_t,
                                  int64_t, int64_t) {
  Record("block_add_conn " + scope);
}
void RecordingTrace::RemoveConn(const std::string& scope, network::Direction, bool, int64_t,
                                int64_t, int64_t) {
  Record("remove_conn " + scope);
}
// Shares its text with AddConn, as the stream pair does.
void RecordingTrace::AddConns(const std::string& scope, int64_t, int64_t, int64_t, int64_t, int64_t,
                              int64_t) {
  Record("add_conn " + scope);
}
void RecordingTrace::BlockAddConns(const std::string& scope, int64_t, int64_t, int64_t, int64_t,
                                   int64_t, int64_t) {
  Record("block_add_conn " + scope);
}
void RecordingTrace::RemoveConns(const std::string& scope, int64_t, int64_t, int64_t, int64_t,
                                 int64_t, int64_t) {
  Record("remove_conn " + scope);
}

// fmt prints the flag as true or false, so a line ends in " true" when a descriptor is used.
void RecordingReporter::AllowConn(network::Direction dir, bool usefd) {
  Record(fmt::format("AllowConn {} {}", network::String(dir), usefd));
}
// A call with 4096 gives "AllowMemory 4096".
void RecordingReporter::AllowMemory(int size) { Record(fmt::format("AllowMemory {}", size)); }
void RecordingReporter::AllowPeer(const peer::ID& p) { Record("AllowPeer " + p.String()); }
void RecordingReporter::AllowProtocol(const protocol::ID& proto) {
  Record("AllowProtocol " + proto);
}
void RecordingReporter::AllowService(const std::string& svc) { Record("AllowService " + svc); }
// The peer comes before the direction, in the order of the parameters.
void RecordingReporter::AllowStream(const peer::ID& p, network::Direction dir) {
  Record(fmt::format("AllowStream {} {}", p.String(), network::String(dir)));
}
void RecordingReporter::BlockConn(network::Direction dir, bool usefd) {
  Record(fmt::format("BlockConn {} {}", network::String(dir), usefd));
}
void RecordingReporter::BlockMemory(int size) { Record(fmt::format("BlockMemory {}", size)); }
void RecordingReporter::BlockPeer(const peer::ID& p) { Record("BlockPeer " + p.String()); }
void RecordingReporter::BlockProtocol(const protocol::ID& proto) {
  Record("BlockProtocol " + proto);
}
// The protocol comes first and the peer second; expected strings must keep that order.
void RecordingReporter::BlockProtocolPeer(const protocol::ID& proto, const peer::ID& p) {
  Record(fmt::format("BlockProtocolPeer {} {}", proto, p.String()));
}
void RecordingReporter::BlockService(const std::string& svc) { Record("BlockService " + svc); }
// Service first, then peer, matching BlockProtocolPeer.
void RecordingReporter::BlockServicePeer(const std::string& svc, const peer::ID& p) {
  Record(fmt::format("BlockServicePeer {} {}", svc, p.String()));
}
void RecordingReporter::BlockStream(const peer::ID& p, network::Direction dir) {
  Record(fmt::format("BlockStream {} {}", p.String(), network::String(dir)));
}

}  // namespace p2p::resource_manager::testing
