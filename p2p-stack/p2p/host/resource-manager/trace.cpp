/*
 * Carries resource events from the scopes to live reporters and, if a path is set, to a gzip file
 * with one JSON object per line. The public calls reduce to three helpers that drop empty changes,
 * and these feed push, which stamps the event, hands it to the reporters and queues it. A
 * background task takes the queue once per interval, encodes it and writes it, so callers do not
 * wait for the disk. One mutex, mx_, guards the reporters, the queue and the done_ flag. Once
 * done_ is set, by Close or by a failed write, push drops further events.
 */
#include "p2p-stack/p2p/host/resource-manager/trace.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/select.h"
#include "base/text.h"
#include "base/timer.h"
#include "base/unique_fd.h"
#include "p2p-stack/p2p/host/resource-manager/json_fields.h"
#include "p2p-stack/p2p/host/resource-manager/limit_config.h"
#include "p2p-stack/p2p/host/resource-manager/log.h"

namespace p2p::resource_manager {
namespace {

using ordered_json = nlohmann::ordered_json;
using network::Direction;

// The time between writer passes, and so roughly how long an event may sit in memory before it
// reaches the file.
constexpr base::Duration kWriteInterval = std::chrono::seconds(1);

// Any direction other than DirInbound counts as outbound in the callers below.
bool IsInbound(Direction dir) { return dir == Direction::DirInbound; }

// Copies the eight numbers out of the limit. The event is encoded later on another thread, when
// the scope's limit object may have changed or gone.
BaseLimit LimitFields(const Limit& l) {
  return BaseLimit(l.GetStreamTotalLimit(), l.GetStreamLimit(Direction::DirInbound),
                   l.GetStreamLimit(Direction::DirOutbound), l.GetConnTotalLimit(),
                   l.GetConnLimit(Direction::DirInbound), l.GetConnLimit(Direction::DirOutbound),
                   l.GetFDLimit(), l.GetMemoryLimit());
}

// The gzip stream of the trace file.
class GzipFile {
 public:
  // Takes over the descriptor. A failed zlib set-up is kept in ok_ and comes back as an error from
  // the first write.
  explicit GzipFile(base::UniqueFd fd) : fd_(std::move(fd)) {
    // 15 is the largest window, and adding 16 tells zlib to write a gzip header and trailer
    // instead of its own.
    ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) ==
          Z_OK;
  }
  ~GzipFile() {
    if (ok_) deflateEnd(&zs_);
  }
  // Two copies would share one zlib state and both would end it.
  GzipFile(const GzipFile&) = delete;
  GzipFile& operator=(const GzipFile&) = delete;

  // zlib may hold the data back to compress it better; it is sure to reach the file only after
  // Flush or Close.
  base::Result<void> Write(std::string_view data) { return Deflate(data, Z_NO_FLUSH); }
  // Pushes out all held data on a byte boundary, so the file can be unpacked up to this point even
  // if the process dies before the trailer.
  base::Result<void> Flush() { return Deflate({}, Z_SYNC_FLUSH); }
  // Writes the trailer.
  base::Result<void> Close() { return Deflate({}, Z_FINISH); }

 private:
  base::Result<void> Deflate(std::string_view data, int flush) {
    if (!ok_) return std::unexpected(base::Error("gzip stream not initialised"));
    // zlib's input pointer is not const by default, but deflate does not write through it.
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    uint8_t out[16384];
    // A full output buffer means more may be waiting, so the loop goes on until a round leaves
    // room. For 40000 bytes of output the rounds give 16384, 16384 and 7232.
    do {
      zs_.next_out = out;
      zs_.avail_out = sizeof out;
      const int rc = deflate(&zs_, flush);
      // Other codes are not failures here. Z_BUF_ERROR, for one, says that no progress was
      // possible, as when the previous round filled the buffer exactly; n is then 0.
      if (rc == Z_STREAM_ERROR) return std::unexpected(base::Error("gzip stream error"));
      const size_t n = sizeof out - zs_.avail_out;
      if (auto ok = WriteOut(out, n); !ok) return ok;
    } while (zs_.avail_out == 0 || zs_.avail_in > 0);
    return {};
  }

  base::Result<void> WriteOut(const uint8_t* data, size_t n) {
    // write may accept fewer bytes than offered, so the rest is offered again; a call interrupted
    // by a signal is repeated.
    while (n > 0) {
      const ssize_t w = ::write(fd_.get(), data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(base::Errno(errno));
      data += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }

  base::UniqueFd fd_;
  // Zeroed because deflateInit2 reads the allocator fields, and null there selects zlib's own
  // allocators.
  z_stream zs_{};
  bool ok_ = false;
};

}  // namespace

// Formats local time with its UTC offset, a fraction without trailing zeros and "Z" for a zero
// offset, the RFC 3339 form.
std::string FormatTraceTime(base::WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Rounds down, not towards zero, so the fraction stays non-negative before 1970: -0.25 s becomes
  // -1 s and 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  const auto frac = (ns - secs).count();
  const time_t whole = static_cast<time_t>(secs.count());
  struct tm local {};
  localtime_r(&whole, &local);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 50000000 ns gives "050000000" and then
    // ".05". As the fraction is not 0, some digit is left.
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  const long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken off first so that hours and minutes both come out positive: -12600 s is 210
  // minutes, written "-03:30".
  const long mins = (off < 0 ? -off : off) / 60;
  return out + fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', mins / 60, mins % 60);
}

// Splits a scope name into its class and parts, so that readers of the trace need not parse names.
// A name that fits no known form is an error.
base::Result<ordered_json> scopeClassJSON(const std::string& full) {
  std::string name = full;
  std::string span;
  // The character before "span:" is a separator and is dropped: "system.span:3" gives name
  // "system" and span "3". With "span:" at the very start the name is empty and ends up as
  // unrecognized.
  if (const size_t at = full.find("span:"); at != std::string::npos) {
    span = full.substr(at + 5);
    name = at == 0 ? std::string() : full.substr(0, at - 1);
  }
  ordered_json j = ordered_json::object();
  // Cuts a combined name at its peer part, leaving out the one separator before it. For
  // "service:s.peer:Qm1", prefix is 8 and peer_at 10, so the first part is one character, "s", and
  // the peer is "Qm1".
  const auto split_peer = [&](size_t prefix, const char* key, size_t peer_at) {
    j[key] = name.substr(prefix, peer_at - 1 - prefix);
    j["Peer"] = name.substr(peer_at + 5);
  };
  if (name == "system" || name == "transient" || name == "allowlistedSystem" ||
      name == "allowlistedTransient") {
    j["Class"] = name;
  } else if (name.starts_with("conn-")) {
    j["Class"] = "conn";
    j["Conn"] = name.substr(5);
  } else if (name.starts_with("stream-")) {
    j["Class"] = "stream";
    j["Stream"] = name.substr(7);
  } else if (name.starts_with("peer:")) {
    j["Class"] = "peer";
    j["Peer"] = name.substr(5);
  } else if (name.starts_with("service:")) {
    const size_t peer_at = name.find("peer:");
    // At position 8 the peer part would follow the prefix directly, and the length peer_at - 1 - 8
    // would wrap round. Such a name is taken as a plain service.
    if (peer_at != std::string::npos && peer_at > 8) {
      j["Class"] = "service-peer";
      split_peer(8, "Service", peer_at);
    } else {
      j["Class"] = "service";
      j["Service"] = name.substr(8);
    }
  } else if (name.starts_with("protocol:")) {
    const size_t peer_at = name.find("peer:");
    // The same bound for the nine characters of "protocol:".
    if (peer_at != std::string::npos && peer_at > 9) {
      j["Class"] = "protocol-peer";
      split_peer(9, "Protocol", peer_at);
    } else {
      j["Class"] = "protocol";
      j["Protocol"] = name.substr(9);
    }
  } else {
    return std::unexpected(base::Error(fmt::format("unrecognized scope: {}", full)));
  }
  if (!span.empty()) j["Span"] = span;
  return j;
}

// Builds one event as a single-line object, with keys in the order they are added here. Fails if
// the scope name is not recognized.
base::Result<std::string> EncodeTraceEvt(const TraceEvt& evt) {
  ordered_json j = ordered_json::object();
  j["Time"] = FormatTraceTime(evt.Time);
  j["Type"] = evt.Type;
  // The start event has no scope, so it gets neither of these keys.
  if (!evt.Name.empty()) {
    base::Result<ordered_json> scope = scopeClassJSON(evt.Name);
    if (!scope) return std::unexpected(scope.error());
    j["Scope"] = std::move(*scope);
    j["Name"] = evt.Name;
  }
  // The start event stands for the whole limiter, which is written as an empty object.
  if (evt.LimitIsLimiter) {
    j["Limit"] = ordered_json::object();
  } else if (evt.Limit) {
    j["Limit"] = *evt.Limit;
  }
  PutNonZero(j, "Priority", evt.Priority);
  PutNonZero(j, "Delta", evt.Delta);
  PutNonZero(j, "DeltaIn", evt.DeltaIn);
  PutNonZero(j, "DeltaOut", evt.DeltaOut);
  PutNonZero(j, "Memory", evt.Memory);
  PutNonZero(j, "StreamsIn", evt.StreamsIn);
  PutNonZero(j, "StreamsOut", evt.StreamsOut);
  PutNonZero(j, "ConnsIn", evt.ConnsIn);
  PutNonZero(j, "ConnsOut", evt.ConnsOut);
  PutNonZero(j, "FD", evt.FD);
  // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them.
  return base::EscapeHTMLInJSON(j.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

trace::trace(std::string path, base::Clock& clock) : path_(std::move(path)), clock_(clock) {}

// Ends the writer task, which uses this object, before the members go.
trace::~trace() { (void)Close(); }

// A reporter gets events from this point on; earlier ones are not repeated.
void trace::AddReporter(std::shared_ptr<TraceReporter> reporter) {
  std::lock_guard lock(mx_);
  reporters_.push_back(std::move(reporter));
}

// Compares addresses, so it finds this very object and not an equal one.
bool trace::HasReporter(const TraceReporter& reporter) const {
  std::lock_guard lock(mx_);
  return std::any_of(reporters_.begin(), reporters_.end(),
                     [&](const auto& r) { return r.get() == &reporter; });
}

// Without a path there is no file and no task, and events go to the reporters alone. An existing
// file is emptied.
base::Result<void> trace::Start(const Limiter& /*limiter*/) {
  if (!path_.empty()) {
    base::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(base::Wrap(base::Errno(errno), fmt::format("open {}", path_)));
    // From here the raw descriptor has no owner until the writer wraps it, which is why a task
    // that fails to start must close it by hand.
    const int raw = fd.release();
    auto task = base::Task::Start([this, raw](const base::Context& ctx) { writer(ctx, raw); },
                                  base::TaskOptions{.name = "rcmgr-trace"});
    if (!task) {
      ::close(raw);
      return std::unexpected(task.error());
    }
    writer_ = std::move(*task);
  }
  // Pushed last, so a failed start leaves no start event behind.
  push(TraceEvt{.Type = TraceStartEvt, .LimitIsLimiter = true});
  return {};
}

base::Result<void> trace::Close() {
  {
    // The lock is held for the flag alone. The writer needs mx_ for its last pass, so it must be
    // free when the task is ended below. A second call, or one after a failed write, returns at
    // once.
    std::lock_guard lock(mx_);
    if (done_) return {};
    done_ = true;
  }
  writer_.reset();
  return {};
}

// Stamping under the lock keeps the stamps in queue order. Reporters also run under it, so they
// see one event at a time, and a slow one holds up everyone who pushes.
void trace::push(TraceEvt evt) {
  std::lock_guard lock(mx_);
  if (done_) return;
  evt.Time = clock_.WallNow();
  for (const auto& r : reporters_) r->ConsumeEvent(evt);
  // The event is moved away only after the reporters have read it. Without a path nothing would
  // empty the queue, so nothing is queued.
  if (!path_.empty()) pendingWrites_.push_back(std::move(evt));
}

// Swaps under the lock and leaves the encoding to the caller. Clearing first frees the old events
// outside the lock and gives push an empty vector whose storage is reused.
void trace::takePending(std::vector<TraceEvt>& batch) {
  batch.clear();
  std::lock_guard lock(mx_);
  std::swap(batch, pendingWrites_);
}

// Called when the file can no longer be written, so that the queue does not grow without a reader.
// As push checks the flag first, the reporters get nothing more either.
void trace::setDone() {
  std::lock_guard lock(mx_);
  done_ = true;
}

// Body of the background task. It owns the file from here and closes it on return.
void trace::writer(const base::Context& ctx, int raw_fd) {
  GzipFile out{base::UniqueFd(raw_fd)};
  std::vector<TraceEvt> batch;
  // One pass over what was pushed since the last; false once tracing has to end.
  const auto pass = [&]() -> bool {
    takePending(batch);
    if (batch.empty()) return true;
    for (const TraceEvt& evt : batch) {
      base::Result<std::string> line = EncodeTraceEvt(evt);
      // An event that cannot be encoded is handled like a failed write: it is logged and ends the
      // trace.
      base::Result<void> written =
          line ? out.Write(*line + "\n") : base::Result<void>(std::unexpected(line.error()));
      if (!written) {
        logger().Warnf("error writing rcmgr trace: {}", written.error().Message());
        setDone();
        return false;
      }
    }
    // One flush per batch, not per event, as each flush costs some compression.
    if (auto flushed = out.Flush(); !flushed) {
      logger().Warnf("error flushing rcmgr trace: {}", flushed.error().Message());
      setDone();
      return false;
    }
    return true;
  };
  base::Ticker ticker(clock_, kWriteInterval);
  bool failed = false;
  // Wakes for a tick or for the end of the context, and also stops after a failed pass.
  while (!ctx.IsDone() && !failed) {
    base::Select(ctx).OnReceive(ticker.Channel(), [&](base::Time) { failed = !pass(); }).Wait();
  }
  // Writes what came in after the last tick. Close sets done_ before it ends the task, so nothing
  // is added behind this pass.
  if (!failed) (void)pass();
  ticker.Stop();
  (void)out.Close();
}

void trace::CreateScope(const std::string& scope, const resource_manager::Limit& limit) {
  push(TraceEvt{.Type = TraceCreateScopeEvt, .Name = scope, .Limit = LimitFields(limit)});
}

void trace::DestroyScope(const std::string& scope) {
  push(TraceEvt{.Type = TraceDestroyScopeEvt, .Name = scope});
}

// A change of 0 makes no event, so reporters do not see it either.
void trace::pushMemory(const char* type, const std::string& scope, uint8_t prio, int64_t delta,
                       int64_t mem) {
  if (delta == 0) return;
  push(TraceEvt{.Type = type, .Name = scope, .Priority = prio, .Delta = delta, .Memory = mem});
}

void trace::pushStreams(const char* type, const std::string& scope, int64_t din, int64_t dout,
                        int64_t in, int64_t out) {
  if (din == 0 && dout == 0) return;
  push(TraceEvt{.Type = type,
                .Name = scope,
                .DeltaIn = din,
                .DeltaOut = dout,
                .StreamsIn = in,
                .StreamsOut = out});
}

// Delta carries the descriptors here, since DeltaIn and DeltaOut are taken by connections. An
// event with descriptors alone is still pushed.
void trace::pushConns(const char* type, const std::string& scope, int64_t din, int64_t dout,
                      int64_t dfd, int64_t in, int64_t out, int64_t fd) {
  if (din == 0 && dout == 0 && dfd == 0) return;
  push(TraceEvt{.Type = type,
                .Name = scope,
                .Delta = dfd,
                .DeltaIn = din,
                .DeltaOut = dout,
                .ConnsIn = in,
                .ConnsOut = out,
                .FD = fd});
}

void trace::ReserveMemory(const std::string& scope, uint8_t prio, int64_t size, int64_t mem) {
  pushMemory(TraceReserveMemoryEvt, scope, prio, size, mem);
}

void trace::BlockReserveMemory(const std::string& scope, uint8_t prio, int64_t size, int64_t mem) {
  pushMemory(TraceBlockReserveMemoryEvt, scope, prio, size, mem);
}

// Takes a positive size and records it negated: releasing 10 gives a Delta of -10. Release has no
// priority, hence 0.
void trace::ReleaseMemory(const std::string& scope, int64_t size, int64_t mem) {
  pushMemory(TraceReleaseMemoryEvt, scope, 0, -size, mem);
}

// The single form becomes a pair of changes: inbound is 1 and 0, outbound 0 and 1.
void trace::AddStream(const std::string& scope, Direction dir, int64_t in, int64_t out) {
  AddStreams(scope, IsInbound(dir) ? 1 : 0, IsInbound(dir) ? 0 : 1, in, out);
}

void trace::BlockAddStream(const std::string& scope, Direction dir, int64_t in, int64_t out) {
  BlockAddStreams(scope, IsInbound(dir) ? 1 : 0, IsInbound(dir) ? 0 : 1, in, out);
}

// Passes a positive 1, because RemoveStreams negates; a minus here would turn the removal into an
// addition.
void trace::RemoveStream(const std::string& scope, Direction dir, int64_t in, int64_t out) {
  RemoveStreams(scope, IsInbound(dir) ? 1 : 0, IsInbound(dir) ? 0 : 1, in, out);
}

void trace::AddStreams(const std::string& scope, int64_t din, int64_t dout, int64_t in,
                       int64_t out) {
  pushStreams(TraceAddStreamEvt, scope, din, dout, in, out);
}

// The changes are the amount refused and stay positive; the event type marks the refusal.
void trace::BlockAddStreams(const std::string& scope, int64_t din, int64_t dout, int64_t in,
                            int64_t out) {
  pushStreams(TraceBlockAddStreamEvt, scope, din, dout, in, out);
}

void trace::RemoveStreams(const std::string& scope, int64_t din, int64_t dout, int64_t in,
                          int64_t out) {
  pushStreams(TraceRemoveStreamEvt, scope, -din, -dout, in, out);
}

// A connection that uses a descriptor adds 1 to the descriptor change as well.
void trace::AddConn(const std::string& scope, Direction dir, bool usefd, int64_t in, int64_t out,
                    int64_t fd) {
  AddConns(scope, IsInbound(dir) ? 1 : 0, IsInbound(dir) ? 0 : 1, usefd ? 1 : 0, in, out, fd);
}

void trace::BlockAddConn(const std::string& scope, Direction dir, bool usefd, int64_t in,
                         int64_t out, int64_t fd) {
  BlockAddConns(scope, IsInbound(dir) ? 1 : 0, IsInbound(dir) ? 0 : 1, usefd ? 1 : 0, in, out, fd);
}

// Positive here too; the sign is turned in RemoveConns.
void trace::RemoveConn(const std::string& scope, Direction dir, bool usefd, int64_t in, int64_t out,
                       int64_t fd) {
  RemoveConns(scope, IsInbound(dir) ? 1 : 0, IsInbound(dir) ? 0 : 1, usefd ? 1 : 0, in, out, fd);
}

void trace::AddConns(const std::string& scope, int64_t din, int64_t dout, int64_t dfd, int64_t in,
                     int64_t out, int64_t fd) {
  pushConns(TraceAddConnEvt, scope, din, dout, dfd, in, out, fd);
}

void trace::BlockAddConns(const std::string& scope, int64_t din, int64_t dout, int64_t dfd,
                          int64_t in, int64_t out, int64_t fd) {
  pushConns(TraceBlockAddConnEvt, scope, din, dout, dfd, in, out, fd);
}

// Negates all three changes but not the totals: removing 2 inbound, 1 outbound and 3 descriptors
// records -2, -1 and -3 beside the counts passed in.
void trace::RemoveConns(const std::string& scope, int64_t din, int64_t dout, int64_t dfd,
                        int64_t in, int64_t out, int64_t fd) {
  pushConns(TraceRemoveConnEvt, scope, -din, -dout, -dfd, in, out, fd);
}

}  // namespace p2p::resource_manager
