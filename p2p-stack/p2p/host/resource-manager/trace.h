#pragma once

// The manager's trace: every change of a scope becomes a TraceEvt, handed to the trace's
// reporters and, when the trace has a file, appended once a second as one JSON line to a
// gzip-compressed file by a writer task. A write failure ends tracing (not the manager).
// Threading: push and the event operations are thread-safe; the reporters are called under
// the trace's lock, one event at a time, in the order of the events.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/p2p/host/resource-manager/limit.h"
#include "p2p-stack/p2p/host/resource-manager/trace_events.h"

namespace p2p::resource_manager {

inline constexpr const char* TraceStartEvt = "start";
inline constexpr const char* TraceCreateScopeEvt = "create_scope";
inline constexpr const char* TraceDestroyScopeEvt = "destroy_scope";
inline constexpr const char* TraceReserveMemoryEvt = "reserve_memory";
inline constexpr const char* TraceBlockReserveMemoryEvt = "block_reserve_memory";
inline constexpr const char* TraceReleaseMemoryEvt = "release_memory";
inline constexpr const char* TraceAddStreamEvt = "add_stream";
inline constexpr const char* TraceBlockAddStreamEvt = "block_add_stream";
inline constexpr const char* TraceRemoveStreamEvt = "remove_stream";
inline constexpr const char* TraceAddConnEvt = "add_conn";
inline constexpr const char* TraceBlockAddConnEvt = "block_add_conn";
inline constexpr const char* TraceRemoveConnEvt = "remove_conn";

struct TraceEvt {
  base::WallTime Time = {};
  // One of the Trace…Evt texts.
  const char* Type = "";
  // The scope's name; the JSON classifies it as "Scope".
  std::string Name = {};
  // The scope's limit; for "start", the limiter (written as an empty object).
  std::optional<BaseLimit> Limit = std::nullopt;
  bool LimitIsLimiter = false;
  uint8_t Priority = 0;
  int64_t Delta = 0;
  int64_t DeltaIn = 0;
  int64_t DeltaOut = 0;
  int64_t Memory = 0;
  int64_t StreamsIn = 0;
  int64_t StreamsOut = 0;
  int64_t ConnsIn = 0;
  int64_t ConnsOut = 0;
  int64_t FD = 0;
};

// "2026-12-27T08:52:13.1234Z" in local time: up to nine fraction digits, trailing zeros dropped,
// "Z" for a zero offset, else "+01:00".
[[nodiscard]] std::string FormatTraceTime(base::WallTime t);
// The JSON of a scope name: {"Class": …} and the parts the class names; fails with
// "unrecognized scope: <name>".
[[nodiscard]] base::Result<nlohmann::ordered_json> scopeClassJSON(const std::string& name);
// One line of the trace file, without its newline; "<", ">" and "&" escaped as \u003c etc.
[[nodiscard]] base::Result<std::string> EncodeTraceEvt(const TraceEvt& evt);

class TraceReporter {
 public:
  virtual ~TraceReporter() = default;
  virtual void ConsumeEvent(const TraceEvt& evt) = 0;
};

class trace final : public TraceEvents {
 public:
  // `path` empty: no file, events go to the reporters only. `clock` outlives the trace.
  explicit trace(std::string path = {}, base::Clock& clock = base::RealClock());
  ~trace() override;

  void AddReporter(std::shared_ptr<TraceReporter> reporter);
  [[nodiscard]] bool HasReporter(const TraceReporter& reporter) const;

  base::Result<void> Start(const Limiter& limiter) override;
  // Stops the writer after its last pass; later events are dropped.
  base::Result<void> Close() override;
  void push(TraceEvt evt);

  void CreateScope(const std::string& scope, const resource_manager::Limit& limit) override;
  void DestroyScope(const std::string& scope) override;
  void ReserveMemory(const std::string& scope, uint8_t prio, int64_t size, int64_t mem) override;
  void BlockReserveMemory(const std::string& scope, uint8_t prio, int64_t size,
                          int64_t mem) override;
  void ReleaseMemory(const std::string& scope, int64_t size, int64_t mem) override;
  void AddStream(const std::string& scope, network::Direction dir, int64_t in,
                 int64_t out) override;
  void BlockAddStream(const std::string& scope, network::Direction dir, int64_t in,
                      int64_t out) override;
  void RemoveStream(const std::string& scope, network::Direction dir, int64_t in,
                    int64_t out) override;
  void AddStreams(const std::string& scope, int64_t din, int64_t dout, int64_t in,
                  int64_t out) override;
  void BlockAddStreams(const std::string& scope, int64_t din, int64_t dout, int64_t in,
                       int64_t out) override;
  void RemoveStreams(const std::string& scope, int64_t din, int64_t dout, int64_t in,
                     int64_t out) override;
  void AddConn(const std::string& scope, network::Direction dir, bool usefd, int64_t in,
               int64_t out, int64_t fd) override;
  void BlockAddConn(const std::string& scope, network::Direction dir, bool usefd, int64_t in,
                    int64_t out, int64_t fd) override;
  void RemoveConn(const std::string& scope, network::Direction dir, bool usefd, int64_t in,
                  int64_t out, int64_t fd) override;
  void AddConns(const std::string& scope, int64_t din, int64_t dout, int64_t dfd, int64_t in,
                int64_t out, int64_t fd) override;
  void BlockAddConns(const std::string& scope, int64_t din, int64_t dout, int64_t dfd, int64_t in,
                     int64_t out, int64_t fd) override;
  void RemoveConns(const std::string& scope, int64_t din, int64_t dout, int64_t dfd, int64_t in,
                   int64_t out, int64_t fd) override;

 private:
  // The pushes of one kind of event; nothing is pushed when every delta is 0.
  void pushMemory(const char* type, const std::string& scope, uint8_t prio, int64_t delta,
                  int64_t mem);
  void pushStreams(const char* type, const std::string& scope, int64_t din, int64_t dout,
                   int64_t in, int64_t out);
  void pushConns(const char* type, const std::string& scope, int64_t din, int64_t dout, int64_t dfd,
                 int64_t in, int64_t out, int64_t fd);
  void writer(const base::Context& ctx, int fd);
  // Takes the pending events, leaving their storage for the next batch.
  void takePending(std::vector<TraceEvt>& batch);
  void setDone();

  const std::string path_;
  base::Clock& clock_;
  mutable base::Mutex mx_;
  bool done_ = false;
  std::vector<TraceEvt> pendingWrites_;
  std::vector<std::shared_ptr<TraceReporter>> reporters_;
  std::unique_ptr<base::Task> writer_;
};

}  // namespace p2p::resource_manager
