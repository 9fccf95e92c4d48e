/*
 * Builds the errors for refused reservations and the log fields that describe them. ToError stores
 * the whole struct in a base::Error, and the log builders get it back with As to print its
 * figures. The three builders share one layout: scope and edge first, then the details of the
 * resource, then the scope's usage and the error text.
 */
#include "p2p-stack/p2p/host/resource-manager/errors.h"

#include <fmt/format.h>

#include "p2p-stack/core/network/errors.h"

namespace p2p::resource_manager {
namespace {

std::vector<log::Field> Head(const std::string& scope, const std::string& edge) {
  std::vector<log::Field> out{{"scope", scope}};
  // An empty edge adds no field at all, so readers of the log must not count on field positions.
  if (!edge.empty()) out.emplace_back("edge", edge);
  return out;
}

void Tail(std::vector<log::Field>& out, const network::ScopeStat& stat, const base::Error& err) {
  out.emplace_back("stat", StatText(stat));
  out.emplace_back("error", err.Message());
}

void StreamOrConnFigures(std::vector<log::Field>& out, const base::Error& err) {
  // An error of another type adds no figures; the stat and error fields still follow.
  if (const auto* e = err.As<ErrStreamOrConnLimitExceeded>()) {
    out.emplace_back("current", std::to_string(e->current));
    out.emplace_back("attempted", std::to_string(e->attempted));
    out.emplace_back("limit", std::to_string(e->limit));
  }
}

}  // namespace

base::Error ErrStreamOrConnLimitExceeded::ToError() const {
  // Keeps the typed figures, the message and the underlying err together: the message is that of
  // err alone, so the numbers are reached through As, not through the text.
  return base::Error::WithCauses(*this, err.Message(), {err});
}

base::Error ErrMemoryLimitExceeded::ToError() const {
  return base::Error::WithCauses(*this, err.Message(), {err});
}

base::Error StreamOrConnRefusal(std::string_view what, int64_t current, int64_t attempted,
                                int64_t limit) {
  // The message names the refused resource, then the general limit error: "cannot reserve", the
  // text in what, a colon and that error.
  return ErrStreamOrConnLimitExceeded{
      .current = current,
      .attempted = attempted,
      .limit = limit,
      .err = base::Errorf("cannot reserve {}: {}", what, network::ErrResourceLimitExceeded),
  }
      .ToError();
}

std::vector<log::Field> logValuesStreamLimit(const std::string& scope, const std::string& edge,
                                             network::Direction dir, const network::ScopeStat& stat,
                                             const base::Error& err) {
  std::vector<log::Field> out = Head(scope, edge);
  out.emplace_back("direction", network::String(dir));
  StreamOrConnFigures(out, err);
  Tail(out, stat, err);
  return out;
}

std::vector<log::Field> logValuesConnLimit(const std::string& scope, const std::string& edge,
                                           network::Direction dir, bool usefd,
                                           const network::ScopeStat& stat, const base::Error& err) {
  std::vector<log::Field> out = Head(scope, edge);
  out.emplace_back("direction", network::String(dir));
  out.emplace_back("usefd", usefd ? "true" : "false");
  StreamOrConnFigures(out, err);
  Tail(out, stat, err);
  return out;
}

std::vector<log::Field> logValuesMemoryLimit(const std::string& scope, const std::string& edge,
                                             const network::ScopeStat& stat,
                                             const base::Error& err) {
  std::vector<log::Field> out = Head(scope, edge);
  // Memory refusals have their own type because they also carry the priority of the request, which
  // stream and connection limits lack.
  if (const auto* e = err.As<ErrMemoryLimitExceeded>()) {
    out.emplace_back("current", std::to_string(e->current));
    out.emplace_back("attempted", std::to_string(e->attempted));
    out.emplace_back("priority", std::to_string(e->priority));
    out.emplace_back("limit", std::to_string(e->limit));
  }
  Tail(out, stat, err);
  return out;
}

std::string StatText(const network::ScopeStat& s) {
  // Doubled braces are fmt's escape for a literal one, so the text comes out in a single pair, as
  // in {NumStreamsInbound:1 ... Memory:0}.
  return fmt::format(
      "{{NumStreamsInbound:{} NumStreamsOutbound:{} NumConnsInbound:{} NumConnsOutbound:{} "
      "NumFD:{} Memory:{}}}",
      s.NumStreamsInbound, s.NumStreamsOutbound, s.NumConnsInbound, s.NumConnsOutbound, s.NumFD,
      s.Memory);
}

}  // namespace p2p::resource_manager
