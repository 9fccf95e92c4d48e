/*
 * Turns the end of a direct dial or of a hole punch into increments on labelled counters.
 * NewMetricsTracer applies the options to a settings struct, gets the counters that belong to the
 * chosen registerer and hands them to a tracer that keeps no other state. Tracers on one
 * registerer therefore add to the same totals. A finished punch is counted at two levels: once for
 * each own address, and once for the punch as a whole.
 */
#include "p2p-stack/p2p/protocol/holepunch/metrics.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "p2p-stack/p2p/metricshelper/metricshelper.h"

namespace p2p::holepunch {
namespace {

namespace mh = p2p::metricshelper;

constexpr const char* kNamespace = "libp2p_holepunch";

struct Counters {
  std::shared_ptr<base::metrics::CounterVec> direct_dials;
  std::shared_ptr<base::metrics::CounterVec> address_outcomes;
  std::shared_ptr<base::metrics::CounterVec> outcomes;
};

std::shared_ptr<base::metrics::CounterVec> Counter(const char* name, const char* help,
                                                   std::vector<std::string> labels) {
  return std::make_shared<base::metrics::CounterVec>(
      base::metrics::Opts{.Namespace = kNamespace, .Name = name, .Help = help}, std::move(labels));
}

// The registerer's own counters when a tracer made them before, else new ones registered there
// with every series created at 0.
Counters CountersFor(base::metrics::Registerer& reg) {
  // Held across lookup and registration, so that two tracers made at the same time can't both find
  // nothing and register twice. The mutex is never destroyed, which keeps it usable during static
  // destruction.
  static std::mutex& mu = *new std::mutex();
  std::lock_guard lock(mu);
  // Lookup goes by full name, so a counter has to be built before it can be searched for; the new
  // one is dropped when a registered one turns up.
  auto registered = [&](const std::shared_ptr<base::metrics::CounterVec>& c) {
    return std::dynamic_pointer_cast<base::metrics::CounterVec>(reg.Find(c->FullName()));
  };
  Counters c{
      .direct_dials = Counter("direct_dials_total", "Direct Dials Total", {"outcome"}),
      .address_outcomes = Counter("address_outcomes_total", "Hole Punch outcomes by Transport",
                                  {"side", "num_attempts", "ipv", "transport", "outcome"}),
      .outcomes = Counter("outcomes_total", "Hole Punch outcomes overall",
                          {"side", "num_attempts", "outcome"}),
  };
  // One hit stands for the whole set, since the three counters are registered in a single call
  // under the lock.
  if (auto known = registered(c.direct_dials)) {
    return Counters{.direct_dials = known,
                    .address_outcomes = registered(c.address_outcomes),
                    .outcomes = registered(c.outcomes)};
  }
  mh::RegisterCollectors(reg, {c.direct_dials, c.address_outcomes, c.outcomes});
  for (const char* side : {"initiator", "receiver"}) {
    for (const char* attempts : {"1", "2", "3", "4"}) {
      for (const char* outcome : {"success", "failed", "cancelled", "no_suitable_address"}) {
        for (const char* ipv : {"ip4", "ip6"}) {
          for (const char* transport : {"quic", "quic-v1", "tcp", "webtransport"}) {
            c.address_outcomes->Add({side, attempts, ipv, transport, outcome}, 0);
          }
        }
        // Sits outside the address loops because this counter has no address labels. "cancelled"
        // is left out because HolePunchFinished gives that outcome to single addresses only, not
        // to a whole punch.
        if (std::string_view(outcome) != "cancelled") c.outcomes->Add({side, attempts, outcome}, 0);
      }
    }
  }
  return c;
}

// Bounds the number of label values: 5 gives "5", while 6 and 7 both give "> 5".
std::string AttemptLabel(int num_attempts) {
  return num_attempts > 5 ? "> 5" : std::to_string(num_attempts);
}

class metricsTracer final : public MetricsTracer {
 public:
  explicit metricsTracer(Counters counters) : c_(std::move(counters)) {}

  void DirectDialFinished(bool success) override {
    mh::PooledLabels labels;
    c_.direct_dials->Inc(labels.Set({success ? "success" : "failed"}));
  }

  void HolePunchFinished(const std::string& side, int num_attempts,
                         const std::vector<multiaddr::Multiaddr>& remote_addrs,
                         const std::vector<multiaddr::Multiaddr>& local_addrs,
                         const std::shared_ptr<network::Conn>& conn) override {
    const std::string attempts = AttemptLabel(num_attempts);
    // Taken from the local end of the connection, because it is compared with own addresses below;
    // empty when there is no connection.
    std::optional<std::pair<std::string, std::string>> conn_kind;
    if (conn) {
      const multiaddr::Multiaddr local = conn->LocalMultiaddr();
      conn_kind.emplace(mh::GetIPVersion(local), mh::GetTransport(local));
    }

    mh::PooledLabels labels;
    bool matched = false;
    for (const multiaddr::Multiaddr& own : local_addrs) {
      const std::string ipv = mh::GetIPVersion(own);
      const std::string transport = mh::GetTransport(own);
      // A partner needs the same IP version and the same transport; host and port play no part.
      const bool found = std::ranges::any_of(remote_addrs, [&](const multiaddr::Multiaddr& r) {
        return mh::GetIPVersion(r) == ipv && mh::GetTransport(r) == transport;
      });
      // Take own addresses ip4 quic-v1 and ip4 tcp, and one remote ip4 quic-v1. A connection over
      // ip4 tcp makes quic-v1 "cancelled", yet tcp stays "no_suitable_address", because the
      // partner check comes before the connection is looked at.
      std::string outcome = "no_suitable_address";
      if (found) {
        matched = true;
        if (!conn_kind) {
          outcome = "failed";
        } else if (conn_kind->first == ipv && conn_kind->second == transport) {
          outcome = "success";
        } else {
          outcome = "cancelled";
        }
      }
      c_.address_outcomes->Inc(labels.Set({side, attempts, ipv, transport, outcome}));
    }

    // A connection means success even when no own address had a partner; without one, a single
    // partner is enough to make the punch "failed".
    const char* outcome = conn ? "success" : matched ? "failed" : "no_suitable_address";
    c_.outcomes->Inc(labels.Set({side, attempts, outcome}));
  }

 private:
  Counters c_;
};

}  // namespace

MetricsTracerOption WithRegisterer(base::metrics::Registerer& reg) {
  return [&reg](MetricsTracerSettings& s) { s.reg = &reg; };
}

std::shared_ptr<MetricsTracer> NewMetricsTracer(const std::vector<MetricsTracerOption>& opts) {
  MetricsTracerSettings settings;
  for (const MetricsTracerOption& opt : opts) {
    // Calling an empty std::function would throw, so empty options are skipped. Options run in
    // order, so the last to set a field wins.
    if (opt) opt(settings);
  }
  return std::make_shared<metricsTracer>(CountersFor(*settings.reg));
}

}  // namespace p2p::holepunch
