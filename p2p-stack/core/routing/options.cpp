/*
 * Runs option callbacks against an Options value in sequence; whatever options before a failing
 * one have changed stays changed, since nothing is rolled back.
 */
#include "p2p-stack/core/routing/options.h"

namespace p2p::routing {

base::Result<void> Options::Apply(const std::vector<Option>& opts) {
  for (const Option& opt : opts) {
    if (auto applied = opt(*this); !applied) return applied;
  }
  return {};
}

Option Options::ToOption() const {
  return [copy = *this](Options& target) -> base::Result<void> {
    target.Expired = copy.Expired;
    target.Offline = copy.Offline;
    target.Other = copy.Other;
    return {};
  };
}

}  // namespace p2p::routing
