/*
 * Lets a test watch what the resource manager reports without a trace file or real metrics. Both
 * fakes inherit the shared list from Recorder and the interface they stand in for from the
 * manager's side, so a test hands the object over as an observer and then reads the same object.
 * Each object has its own list, so trace events and metric calls do not mix.
 */
#pragma once

// Fakes of the manager's observers: a trace that records each event as "<type> <scope>" and can
// refuse to start, and a metrics reporter that records each call as "<Operation> <args>".
// Thread-safe.

#include <string>
#include <vector>

#include "base/sync.h"
#include "p2p-stack/p2p/host/resource-manager/metrics_reporter.h"
#include "p2p-stack/p2p/host/resource-manager/trace_events.h"

namespace p2p::resource_manager::testing {

// The part that tests read from. Recording is protected, so lines come from the derived fakes and
// not from a test by accident.
class Recorder {
 public:
  // A snapshot in recording order; later events do not show up in it.
  [[nodiscard]] std::vector<std::string> Events() const;
  // How many recorded events equal `event`.
  [[nodiscard]] size_t Count(const std::string& event) const;
  // Empties the list but leaves a set start error in force.
  void Clear();

 protected:
  // Takes the string by value and moves it into the list, so a freshly built line is not copied.
  void Record(std::string event);

 private:
  // Mutable because the const readers lock it too. It guards events_.
  mutable base::Mutex mu_;
  std::vector<std::string> events_;
};

// Takes the place of the real trace. Unlike that one, it does not stop recording after Close, so
// late events stay visible to a test.
class RecordingTrace final : public TraceEvents, public Recorder {
 public:
  // With no argument Start succeeds; with an error Start returns it, which lets a test follow the
  // manager's failure path.
  explicit RecordingTrace(std::optional<base::Error> start_error = std::nullopt)
      : start_error_(std::move(start_error)) {}

  base::Result<void> Start(const Limiter& limiter) override;
  base::Result<void> Close() override;
  void CreateScope(const std::string& scope, const Limit& limit) override;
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
  // The plural forms take a change per direction in place of a Direction, yet record the same line
  // as the singular ones.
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
  // Set once and then only read, so Start can look at it without the mutex.
  const std::optional<base::Error> start_error_;
};

// Records allowed and blocked calls in one list, so their order relative to each other can be
// checked as well.
class RecordingReporter final : public MetricsReporter, public Recorder {
 public:
  void AllowConn(network::Direction dir, bool usefd) override;
  void AllowMemory(int size) override;
  void AllowPeer(const peer::ID& p) override;
  void AllowProtocol(const protocol::ID& proto) override;
  void AllowService(const std::string& svc) override;
  void AllowStream(const peer::ID& p, network::Direction dir) override;
  void BlockConn(network::Direction dir, bool usefd) override;
  void BlockMemory(int size) override;
  void BlockPeer(const peer::ID& p) override;
  void BlockProtocol(const protocol::ID& proto) override;
  // A refusal at the level of one peer within a protocol has its own line, distinct from
  // BlockProtocol.
  void BlockProtocolPeer(const protocol::ID& proto, const peer::ID& p) override;
  void BlockService(const std::string& svc) override;
  void BlockServicePeer(const std::string& svc, const peer::ID& p) override;
  void BlockStream(const peer::ID& p, network::Direction dir) override;
};

}  // namespace p2p::resource_manager::testing
