/*
 * Turns trace events into metrics kept once for the whole process. ConsumeEvent sorts an event by
 * type and then by scope name: peer scopes, and connection scopes for memory, go into pairs of
 * histograms, system, transient and protocol scopes set gauges, and refusals add to one blocked
 * gauge. Peer ids do not become labels, which keeps the number of series small. Subtracting a
 * previous histogram from its partner gives how many peers or connections hold a given amount now.
 */
#include "p2p-stack/p2p/host/resource-manager/stats.h"

#include <cstring>
#include <string_view>

#include "p2p-stack/p2p/host/resource-manager/rcmgr.h"
#include "p2p-stack/p2p/metricshelper/metricshelper.h"

namespace p2p::resource_manager {
namespace {

using base::metrics::GaugeVec;
using base::metrics::HistogramVec;
using base::metrics::Opts;
using metricshelper::PooledLabels;

constexpr const char* kNamespace = "libp2p_rcmgr";
constexpr const char* kPeerStreamsHelp = "Number of streams this peer has";

// Single steps up to 10, then powers of two: a count of 12 falls under the bound 16, and one above
// 256 passes every bound.
std::vector<double> CountBuckets() { return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 16, 32, 64, 128, 256}; }

std::vector<double> MemoryBuckets() {
  // The units are doubles because 4 * gib is 2^32, which a 32-bit int could not hold and a double
  // holds exactly.
  const double kib = 1024;
  const double mib = kib * 1024;
  const double gib = mib * 1024;
  return {kib, 4 * kib, 32 * kib, mib, 32 * mib, 256 * mib, 512 * mib, gib, 2 * gib, 4 * gib};
}

// Label values are matched to names by position, so the calls below must list them in the order
// given here. The shared pointers let a registry hold the same collectors that events update.
struct Metrics {
  std::shared_ptr<GaugeVec> conns =
      std::make_shared<GaugeVec>(Opts{kNamespace, "connections", "Number of Connections"},
                                 std::vector<std::string>{"dir", "scope"});
  std::shared_ptr<HistogramVec> peerConns = std::make_shared<HistogramVec>(
      Opts{kNamespace, "peer_connections", "Number of connections this peer has"},
      std::vector<std::string>{"dir"}, CountBuckets());
  std::shared_ptr<HistogramVec> previousPeerConns = std::make_shared<HistogramVec>(
      Opts{kNamespace, "previous_peer_connections",
           "Number of connections this peer previously had. This is used to get the current "
           "connection number per peer histogram by subtracting this from the peer_connections "
           "histogram"},
      std::vector<std::string>{"dir"}, CountBuckets());
  std::shared_ptr<GaugeVec> streams =
      std::make_shared<GaugeVec>(Opts{kNamespace, "streams", "Number of Streams"},
                                 std::vector<std::string>{"dir", "scope", "protocol"});
  std::shared_ptr<HistogramVec> peerStreams =
      std::make_shared<HistogramVec>(Opts{kNamespace, "peer_streams", kPeerStreamsHelp},
                                     std::vector<std::string>{"dir"}, CountBuckets());
  std::shared_ptr<HistogramVec> previousPeerStreams =
      std::make_shared<HistogramVec>(Opts{kNamespace, "previous_peer_streams", kPeerStreamsHelp},
                                     std::vector<std::string>{"dir"}, CountBuckets());
  std::shared_ptr<GaugeVec> memory = std::make_shared<GaugeVec>(
      Opts{kNamespace, "memory", "Amount of memory reserved as reported to the Resource Manager"},
      std::vector<std::string>{"scope", "protocol"});
  std::shared_ptr<HistogramVec> peerMemory = std::make_shared<HistogramVec>(
      Opts{kNamespace, "peer_memory",
           "How many peers have reserved this bucket of memory, as reported to the Resource "
           "Manager"},
      std::vector<std::string>{}, MemoryBuckets());
  std::shared_ptr<HistogramVec> previousPeerMemory = std::make_shared<HistogramVec>(
      Opts{kNamespace, "previous_peer_memory",
           "How many peers have previously reserved this bucket of memory, as reported to the "
           "Resource Manager"},
      std::vector<std::string>{}, MemoryBuckets());
  std::shared_ptr<HistogramVec> connMemory = std::make_shared<HistogramVec>(
      Opts{kNamespace, "conn_memory",
           "How many conns have reserved this bucket of memory, as reported to the Resource "
           "Manager"},
      std::vector<std::string>{}, MemoryBuckets());
  std::shared_ptr<HistogramVec> previousConnMemory = std::make_shared<HistogramVec>(
      Opts{kNamespace, "previous_conn_memory",
           "How many conns have previously reserved this bucket of memory, as reported to the "
           "Resource Manager"},
      std::vector<std::string>{}, MemoryBuckets());
  std::shared_ptr<GaugeVec> fds = std::make_shared<GaugeVec>(
      Opts{kNamespace, "fds",
           "Number of file descriptors reserved as reported to the Resource Manager"},
      std::vector<std::string>{"scope"});
  std::shared_ptr<GaugeVec> blockedResources = std::make_shared<GaugeVec>(
      Opts{kNamespace, "blocked_resources", "Number of blocked resources"},
      std::vector<std::string>{"dir", "scope", "resource"});
};

Metrics& TheMetrics() {
  // Built once, on first use, which the language makes thread-safe, and never deleted, so an event
  // that arrives while statics are being destroyed at exit still finds it alive.
  static Metrics& m = *new Metrics([] {
    Metrics made;
    // The start-up series, kept from the start.
    for (const char* dir : {"inbound", "outbound"}) {
      // Adding 0 makes the series appear before the first event.
      for (const char* scope : {"system", "transient"}) made.conns->Add({dir, scope}, 0);
    }
    for (const char* scope : {"system", "transient"}) made.fds->Add({scope}, 0);
    for (const char* dir : {"inbound", "outbound"}) {
      for (HistogramVec* h : {made.peerConns.get(), made.previousPeerConns.get(),
                              made.peerStreams.get(), made.previousPeerStreams.get()}) {
        // Makes the series for the direction without observing a value, which would count a peer
        // that does not exist.
        h->Create({dir});
      }
    }
    return made;
  }());
  return m;
}

// A change from `now - delta` to `now` of one peer's (or connection's) count: the old value
// leaves the "previous" histogram's view, the new one enters the current one.
void ObserveChange(HistogramVec& previous, HistogramVec& current,
                   const base::metrics::LabelValues& labels, int64_t now, int64_t delta) {
  // When a peer goes from 2 to 3 streams, now is 3 and delta 1: previous gets a 2 and current a 3,
  // so in the difference one peer has left 2 and entered 3.
  const int64_t old = now - delta;
  if (old == now) return;
  // Zero is observed on neither side, so a peer that holds nothing drops out of the difference:
  // going from 1 to 0 adds a 1 to previous only, which cancels the earlier entry.
  if (old != 0) previous.Observe(labels, static_cast<double>(old));
  if (now != 0) current.Observe(labels, static_cast<double>(now));
}

// The name up to its first ":" and then up to its first "-": "peer", "conn", "system", …
std::string_view ScopeLabel(std::string_view name) {
  // conn-7 gives conn, and protocol:/a.peer:X gives protocol. Where a separator is missing, find
  // returns npos and substr keeps the whole name.
  name = name.substr(0, name.find(':'));
  return name.substr(0, name.find('-'));
}

// Matches the whole name, so a span such as system.span-1 is not taken for its owner and cannot
// overwrite the owner's gauge.
bool IsRoot(const std::string& name) { return name == "system" || name == "transient"; }

}  // namespace

StatsTraceReporter::StatsTraceReporter() { (void)TheMetrics(); }

void StatsTraceReporter::MustRegisterWith(base::metrics::Registerer& reg) {
  Metrics& m = TheMetrics();
  metricshelper::RegisterCollectors(
      reg, {m.conns, m.peerConns, m.previousPeerConns, m.streams, m.peerStreams,
            m.previousPeerStreams, m.memory, m.peerMemory, m.previousPeerMemory, m.connMemory,
            m.previousConnMemory, m.fds, m.blockedResources});
}

// An event carries both the new count and the change. Gauges are set to the count, so they do not
// drift if an event is missed; the histograms also need the change, to find the old value.
void StatsTraceReporter::ConsumeEvent(const TraceEvt& evt) {
  Metrics& m = TheMetrics();
  PooledLabels labels;
  const std::string_view type = evt.Type;
  const bool peer = !PeerStrInScopeName(evt.Name).empty();
  if (type == TraceAddStreamEvt || type == TraceRemoveStreamEvt) {
    if (peer) {
      // An event that changed one direction only has a delta of 0 in the other, for which
      // ObserveChange records nothing.
      ObserveChange(*m.previousPeerStreams, *m.peerStreams, labels.Set({"outbound"}),
                    evt.StreamsOut, evt.DeltaOut);
      ObserveChange(*m.previousPeerStreams, *m.peerStreams, labels.Set({"inbound"}), evt.StreamsIn,
                    evt.DeltaIn);
      return;
    }
    const std::string_view proto = ParseProtocolScopeName(evt.Name);
    // Gives false for a scope that is neither a root nor a protocol, which has no stream gauge.
    const auto set = [&](const char* dir, int64_t count) {
      if (IsRoot(evt.Name)) {
        m.streams->Set(labels.Set({dir, evt.Name, ""}), static_cast<double>(count));
      } else if (!proto.empty()) {
        m.streams->Set(labels.Set({dir, "protocol", proto}), static_cast<double>(count));
      } else {
        return false;
      }
      return true;
    };
    // The answer depends on the name alone, so a false for outbound makes the inbound try
    // pointless.
    if (evt.DeltaOut != 0 && !set("outbound", evt.StreamsOut)) return;
    if (evt.DeltaIn != 0) (void)set("inbound", evt.StreamsIn);
  } else if (type == TraceAddConnEvt || type == TraceRemoveConnEvt) {
    if (peer) {
      ObserveChange(*m.previousPeerConns, *m.peerConns, labels.Set({"outbound"}), evt.ConnsOut,
                    evt.DeltaOut);
      ObserveChange(*m.previousPeerConns, *m.peerConns, labels.Set({"inbound"}), evt.ConnsIn,
                    evt.DeltaIn);
      return;
    }
    if (IsConnScope(evt.Name) || !IsRoot(evt.Name)) return;
    // Both directions are set whichever one changed; the values are totals, so writing an
    // unchanged one again alters nothing.
    m.conns->Set(labels.Set({"inbound", evt.Name}), static_cast<double>(evt.ConnsIn));
    m.conns->Set(labels.Set({"outbound", evt.Name}), static_cast<double>(evt.ConnsOut));
    // In connection events Delta is the change in descriptors, not in connections.
    if (evt.Delta != 0) m.fds->Set(labels.Set({evt.Name}), static_cast<double>(evt.FD));
  } else if (type == TraceReserveMemoryEvt || type == TraceReleaseMemoryEvt) {
    if (peer) {
      ObserveChange(*m.previousPeerMemory, *m.peerMemory, labels.Set({}), evt.Memory, evt.Delta);
    } else if (IsConnScope(evt.Name)) {
      ObserveChange(*m.previousConnMemory, *m.connMemory, labels.Set({}), evt.Memory, evt.Delta);
    } else if (IsRoot(evt.Name)) {
      m.memory->Set(labels.Set({evt.Name, ""}), static_cast<double>(evt.Memory));
    } else if (const std::string_view proto = ParseProtocolScopeName(evt.Name); !proto.empty()) {
      m.memory->Set(labels.Set({"protocol", proto}), static_cast<double>(evt.Memory));
    }
  } else if (type == TraceBlockAddConnEvt || type == TraceBlockAddStreamEvt ||
             type == TraceBlockReserveMemoryEvt) {
    const char* resource = type == TraceBlockAddConnEvt     ? "connection"
                           : type == TraceBlockAddStreamEvt ? "stream"
                                                            : "memory";
    const std::string_view scope = ScopeLabel(evt.Name);
    // Refusals are added up, not set. A refused inbound connection with a descriptor on conn-7
    // adds 1 under inbound, conn, connection and, through Delta, 1 under an empty direction, conn,
    // fd.
    if (evt.DeltaIn != 0) {
      m.blockedResources->Add(labels.Set({"inbound", scope, resource}),
                              static_cast<double>(evt.DeltaIn));
    }
    if (evt.DeltaOut != 0) {
      m.blockedResources->Add(labels.Set({"outbound", scope, resource}),
                              static_cast<double>(evt.DeltaOut));
    }
    // Delta has no direction: it counts descriptors for a connection and bytes for memory, so 100
    // refused bytes add 100.
    if (evt.Delta != 0) {
      m.blockedResources->Add(
          labels.Set({"", scope, type == TraceBlockAddConnEvt ? "fd" : resource}),
          static_cast<double>(evt.Delta));
    }
  }
}

}  // namespace p2p::resource_manager
