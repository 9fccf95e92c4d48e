#pragma once

// Optional connection metrics of the TCP transport: counts of new and closed connections by
// direction, and, gathered from the kernel's TCP information record whenever the registry is
// read (and every 10 s after the first read), segment counts, round-trip times and connection
// ages of the open connections.
// Threading: the collector's mutex guards its table and sums; connections register and leave
// from any thread, the registry's reader runs Collect, and a task of the collector gathers.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/metrics/registry.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/core/network/conn_over_raw.h"
#include "p2p-stack/core/network/tcp_conn.h"

namespace p2p::tcp {

class tracingConn;

class aggregatingCollector final : public base::metrics::CollectHook {
 public:
  aggregatingCollector();
  ~aggregatingCollector() override;

  // Registers `c` under a new ID (IDs start at 1) and counts it as new.
  [[nodiscard]] uint64_t AddConn(tracingConn& c);
  // Takes the connection out and counts it as closed.
  void ClosedConn(uint64_t id, bool is_client);

  // "tcp_rtt", "tcp_connection_duration", "tcp_sent_segments_total", "tcp_rcvd_segments_total".
  [[nodiscard]] std::vector<base::metrics::Opts> Describe() const override;
  // Gathers at once on the first call, which also starts the gathering every 10 s; then emits
  // the two histograms and the two segment counters of the last gathering.
  [[nodiscard]] std::vector<std::shared_ptr<const base::metrics::Collector>> Collect() override;
  void gatherMetrics(base::Time now);

  // The process-wide collector, registered with the default registerer on first use.
  [[nodiscard]] static std::shared_ptr<aggregatingCollector> Default();

 private:
  void removeConn(uint64_t id);
  void cron(const base::Context& ctx);

  base::Once<void> cronOnce_;
  base::Mutex mutex_;
  uint64_t highestID_ = 0;
  std::map<uint64_t, tracingConn*> conns_;
  std::shared_ptr<base::metrics::HistogramVec> rtts_;
  std::shared_ptr<base::metrics::HistogramVec> connDurations_;
  uint64_t segsSent_ = 0;
  uint64_t segsRcvd_ = 0;
  uint64_t bytesSent_ = 0;
  uint64_t bytesRcvd_ = 0;
  std::unique_ptr<base::Task> cron_;
};

// A connection that reports to a collector; Close runs once and every later Close returns the
// first result.
class tracingConn final : public network::RawForwarder<network::RawConn> {
 public:
  tracingConn(std::shared_ptr<network::TcpConn> conn,
              std::shared_ptr<aggregatingCollector> collector, bool is_client);
  ~tracingConn() override;
  tracingConn(const tracingConn&) = delete;
  tracingConn& operator=(const tracingConn&) = delete;

  base::Result<void> Close() override;

  // The fields of the kernel's TCP information record that the collector reads; those past
  // the length an older kernel reports are 0.
  struct tcpInfo {
    uint32_t rtt_us = 0;
    uint32_t segs_out = 0;
    uint32_t segs_in = 0;
    // From the record as long as the kernel filled it in.
    [[nodiscard]] static tcpInfo FromRecord(std::span<const uint8_t> record);
  };
  [[nodiscard]] base::Result<tcpInfo> getTCPInfo() const;
  [[nodiscard]] base::Time startTime() const { return startTime_; }

 private:
  const std::shared_ptr<network::TcpConn> tcpConn_;  // the socket options of raw_
  const std::shared_ptr<aggregatingCollector> collector_;
  const base::Time startTime_;
  const bool isClient_;
  uint64_t id_ = 0;
  base::Once<base::Result<void>> closeOnce_;
};

// Wraps `conn` (which must give access to its socket options) for `collector`, the default one
// when none is given.
[[nodiscard]] base::Result<std::shared_ptr<network::RawConn>> newTracingConn(
    std::shared_ptr<network::RawConn> conn, std::shared_ptr<aggregatingCollector> collector,
    bool is_client);

// Tunes every accepted connection like a dialled one: linger `sec`, keep-alive.
class tcpListener final : public network::RawListener {
 public:
  tcpListener(std::shared_ptr<network::RawListener> inner, int sec)
      : inner_(std::move(inner)), sec_(sec) {}
  [[nodiscard]] base::Result<std::shared_ptr<network::RawConn>> Accept() override;
  [[nodiscard]] network::NetAddr Addr() const override { return inner_->Addr(); }
  base::Result<void> Close() override { return inner_->Close(); }

 private:
  const std::shared_ptr<network::RawListener> inner_;
  const int sec_;
};

// Wraps every accepted connection as an incoming tracingConn.
class tracingListener final : public network::RawListener {
 public:
  tracingListener(std::shared_ptr<network::RawListener> inner,
                  std::shared_ptr<aggregatingCollector> collector)
      : inner_(std::move(inner)), collector_(std::move(collector)) {}
  [[nodiscard]] base::Result<std::shared_ptr<network::RawConn>> Accept() override;
  [[nodiscard]] network::NetAddr Addr() const override { return inner_->Addr(); }
  base::Result<void> Close() override { return inner_->Close(); }

 private:
  const std::shared_ptr<network::RawListener> inner_;
  const std::shared_ptr<aggregatingCollector> collector_;
};

}  // namespace p2p::tcp
