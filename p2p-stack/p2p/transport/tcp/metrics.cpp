/*
 * Measures TCP connections for the metrics registry. A `tracingConn` wraps a connection, registers
 * with a collector when built and deregisters on close, and the new and closed counters move along
 * with it. The collector keeps plain pointers to the open connections and asks each for the
 * kernel's tcp_info under one mutex, first when `Collect` is first called and then from a
 * background task. `Collect` hands out the figures of the latest pass. The listeners at the end
 * prepare accepted sockets and wrap them for tracing.
 */
#include "p2p-stack/p2p/transport/tcp/metrics.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "base/select.h"
#include "p2p-stack/p2p/transport/tcp/log.h"
#include "p2p-stack/p2p/transport/tcp/tcp.h"

namespace p2p::tcp {
namespace {

constexpr base::Duration kGatherInterval = std::chrono::seconds(10);
// Offsets in the kernel's struct tcp_info, which has only grown since these fields came (4.2).
constexpr size_t kRttOffset = 68;
// The two counts lie next to each other, four bytes each, so a record needs 144 bytes to hold
// both.
constexpr size_t kSegsOutOffset = 136;
constexpr size_t kSegsInOffset = 140;

struct Counters {
  std::shared_ptr<base::metrics::CounterVec> newConns;
  std::shared_ptr<base::metrics::CounterVec> closedConns;
};

// Once per process: the connection counters and the default collector, registered.
const Counters& initMetrics() {
  static const Counters& counters = *[] {
    auto* c = new Counters{
        .newConns = std::make_shared<base::metrics::CounterVec>(
            base::metrics::Opts{.Namespace = "",
                                .Name = "tcp_connections_new_total",
                                .Help = "TCP new connections"},
            std::vector<std::string>{"direction"}),
        .closedConns = std::make_shared<base::metrics::CounterVec>(
            base::metrics::Opts{.Namespace = "",
                                .Name = "tcp_connections_closed_total",
                                .Help = "TCP connections closed"},
            std::vector<std::string>{"direction"}),
    };
    // `aggregatingCollector::Default()` must not call `initMetrics()` itself, as that would
    // re-enter the initialiser of this static. Registration results are dropped, so a failure here
    // does not keep connections from being made.
    auto& registry = base::metrics::DefaultRegisterer();
    (void)registry.RegisterHook(aggregatingCollector::Default());
    (void)registry.Register(c->newConns);
    (void)registry.Register(c->closedConns);
    return c;
  }();
  return counters;
}

const char* DirectionLabel(bool is_client) { return is_client ? "outgoing" : "incoming"; }

// A field beyond the end of the record reads as 0, which covers kernels with a shorter tcp_info.
// In a record of 104 bytes the RTT at 68 is read, but the sent segments at 136 would need 140
// bytes and give 0.
uint32_t FieldAt(std::span<const uint8_t> record, size_t offset) {
  if (offset + sizeof(uint32_t) > record.size()) return 0;
  uint32_t value = 0;
  std::memcpy(&value, record.data() + offset, sizeof value);
  return value;
}

const base::metrics::Opts kSentOpts{
    .Namespace = "", .Name = "tcp_sent_segments_total", .Help = "TCP segments sent"};
const base::metrics::Opts kRcvdOpts{
    .Namespace = "", .Name = "tcp_rcvd_segments_total", .Help = "TCP segments received"};

// Wraps a total in a new counter without labels, because `Collect` returns collectors, not
// numbers. A new one each time starts from zero, so adding the value amounts to setting it.
std::shared_ptr<const base::metrics::Collector> ConstCounter(const base::metrics::Opts& opts,
                                                             uint64_t value) {
  auto counter = std::make_shared<base::metrics::CounterVec>(opts, std::vector<std::string>{});
  counter->Add({}, static_cast<double>(value));
  return counter;
}

}  // namespace

// Both histograms are in seconds. The RTT bounds start at 1 ms and grow by a quarter, 1.25 ms next
// and about 6 s at the fortieth; the duration bounds start at 1 s, grow by half and end near 85
// days.
aggregatingCollector::aggregatingCollector()
    : rtts_(std::make_shared<base::metrics::HistogramVec>(
          base::metrics::Opts{.Namespace = "", .Name = "tcp_rtt", .Help = "TCP round trip time"},
          std::vector<std::string>{}, base::metrics::ExponentialBuckets(0.001, 1.25, 40))),
      connDurations_(std::make_shared<base::metrics::HistogramVec>(
          base::metrics::Opts{.Namespace = "",
                              .Name = "tcp_connection_duration",
                              .Help = "TCP Connection Duration"},
          std::vector<std::string>{}, base::metrics::ExponentialBuckets(1, 1.5, 40))) {}

// The background task works on this object, so it is dropped ahead of the histograms and the map
// it reads.
aggregatingCollector::~aggregatingCollector() { cron_.reset(); }

// Allocated once and never freed, so a connection closed during process exit still finds its
// collector.
std::shared_ptr<aggregatingCollector> aggregatingCollector::Default() {
  static const std::shared_ptr<aggregatingCollector>& collector =
      *new std::shared_ptr<aggregatingCollector>(std::make_shared<aggregatingCollector>());
  return collector;
}

// Ids only grow, so removing an old one cannot hit a newer connection. The map does not own the
// connection, which must leave through `ClosedConn` before it is destroyed.
uint64_t aggregatingCollector::AddConn(tracingConn& c) {
  std::lock_guard lock(mutex_);
  const uint64_t id = ++highestID_;
  conns_[id] = &c;
  return id;
}

// Waits for a running `gatherMetrics`, which holds the same mutex while it uses the pointers.
// After this returns, no pass can reach the connection.
void aggregatingCollector::removeConn(uint64_t id) {
  std::lock_guard lock(mutex_);
  conns_.erase(id);
}

void aggregatingCollector::ClosedConn(uint64_t id, bool is_client) {
  removeConn(id);
  initMetrics().closedConns->Inc({DirectionLabel(is_client)});
}

// Names the same four metrics as `Collect` returns, in the same order.
std::vector<base::metrics::Opts> aggregatingCollector::Describe() const {
  return {{.Namespace = "", .Name = rtts_->FullName(), .Help = rtts_->Help()},
          {.Namespace = "", .Name = connDurations_->FullName(), .Help = connDurations_->Help()},
          kSentOpts,
          kRcvdOpts};
}

void aggregatingCollector::cron(const base::Context& ctx) {
  while (!ctx.IsDone()) {
    // The deadline is set anew on each turn, so the interval runs from the end of one pass and
    // passes of this task cannot overlap.
    base::Select(ctx)
        .OnDeadline(base::RealClock().Now() + kGatherInterval,
                    [&] { gatherMetrics(base::RealClock().Now()); })
        .Wait();
  }
}

std::vector<std::shared_ptr<const base::metrics::Collector>> aggregatingCollector::Collect() {
  // The first call gathers at once, so it has figures to report, and only then starts the task; a
  // process whose metrics are not collected does no polling.
  cronOnce_.Do([&] {
    gatherMetrics(base::RealClock().Now());
    cron_ = std::make_unique<base::Task>([this](const base::Context& ctx) { cron(ctx); });
  });
  // Taken only after the first pass, because `gatherMetrics` locks the same mutex.
  std::lock_guard lock(mutex_);
  return {rtts_, connDurations_, ConstCounter(kSentOpts, segsSent_),
          ConstCounter(kRcvdOpts, segsRcvd_)};
}

void aggregatingCollector::gatherMetrics(base::Time now) {
  std::lock_guard lock(mutex_);
  // The kernel's counts run from the start of each connection, so the sums are rebuilt on each
  // pass; adding to the old ones would count the same segments again. The histograms are not
  // reset.
  segsSent_ = 0;
  segsRcvd_ = 0;
  bytesSent_ = 0;
  bytesRcvd_ = 0;
  for (const auto& [id, conn] : conns_) {
    auto info = conn->getTCPInfo();
    if (!info) {
      // A socket that is already closed is passed over quietly, and other errors are logged.
      // Either way the connection adds nothing to this pass and stays in the map.
      if (info.error().Message().find("use of closed network connection") == std::string::npos) {
        logger().Errorf("Failed to get TCP info: {}", info.error().Message());
      }
      continue;
    }
    segsSent_ += info->segs_out;
    segsRcvd_ += info->segs_in;
    // The kernel gives microseconds, so 25000 is observed as 0.025 s. Each pass adds one sample
    // per open connection, so a long-lived one is sampled many times.
    rtts_->Observe({}, static_cast<double>(info->rtt_us) / 1e6);
    connDurations_->Observe({}, std::chrono::duration<double>(now - conn->startTime()).count());
  }
}

// The base is initialised first and from a copy of `conn`, which leaves the pointer intact for the
// move into `tcpConn_`. A null collector selects the process-wide one.
tracingConn::tracingConn(std::shared_ptr<network::TcpConn> conn,
                         std::shared_ptr<aggregatingCollector> collector, bool is_client)
    : RawForwarder(conn),
      tcpConn_(std::move(conn)),
      collector_(collector ? std::move(collector) : aggregatingCollector::Default()),
      startTime_(base::RealClock().Now()),
      isClient_(is_client) {
  (void)initMetrics();
  // Comes after the members are set, because a pass on another thread may call this object as soon
  // as it is in the map.
  id_ = collector_->AddConn(*this);
  initMetrics().newConns->Inc({DirectionLabel(isClient_)});
}

// The collector must never keep a pointer to a connection that is gone.
tracingConn::~tracingConn() { (void)Close(); }

base::Result<void> tracingConn::Close() {
  // An explicit close and the destructor both come through here; the once keeps the connection
  // from being counted as closed twice.
  return closeOnce_.Do([&] {
    // Deregistering before the socket closes keeps a pass from asking a closed socket for its
    // figures.
    collector_->ClosedConn(id_, isClient_);
    return raw_->Close();
  });
}

base::Result<tracingConn::tcpInfo> tracingConn::getTCPInfo() const {
  std::array<uint8_t, 256> buf{};
  auto filled = tcpConn_->GetSockOpt(IPPROTO_TCP, TCP_INFO, buf);
  if (!filled) return std::unexpected(filled.error());
  // The reported length is capped at the buffer size, since `first` needs a count within the span.
  return tcpInfo::FromRecord(std::span(buf).first(std::min(*filled, buf.size())));
}

// Reads by offset, not through the header's struct, so the result does not depend on how much of
// tcp_info the build's headers declare.
tracingConn::tcpInfo tracingConn::tcpInfo::FromRecord(std::span<const uint8_t> record) {
  return tcpInfo{.rtt_us = FieldAt(record, kRttOffset),
                 .segs_out = FieldAt(record, kSegsOutOffset),
                 .segs_in = FieldAt(record, kSegsInOffset)};
}

// Only a `TcpConn` can be asked for socket options, so another kind is refused with an error and
// the reference passed in is dropped.
base::Result<std::shared_ptr<network::RawConn>> newTracingConn(
    std::shared_ptr<network::RawConn> conn, std::shared_ptr<aggregatingCollector> collector,
    bool is_client) {
  auto tcp = std::dynamic_pointer_cast<network::TcpConn>(std::move(conn));
  if (!tcp) return std::unexpected(base::Error("no socket options on a non-TCP connection"));
  return std::make_shared<tracingConn>(std::move(tcp), std::move(collector), is_client);
}

base::Result<std::shared_ptr<network::RawConn>> tcpListener::Accept() {
  auto conn = inner_->Accept();
  if (!conn) return conn;
  // Both settings are made before the caller sees the connection, and it is returned whatever
  // comes of them.
  tryLinger(**conn, sec_);
  tryKeepAlive(**conn);
  return conn;
}

base::Result<std::shared_ptr<network::RawConn>> tracingListener::Accept() {
  auto conn = inner_->Accept();
  if (!conn) return conn;
  // Accepted connections are the incoming side, hence false. One that is not TCP makes this
  // `Accept` return an error.
  return newTracingConn(std::move(*conn), collector_, false);
}

}  // namespace p2p::tcp
