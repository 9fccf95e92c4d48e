#pragma once

// Options of routing queries.

#include <any>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"

namespace p2p::routing {

struct Options;
using Option = std::function<base::Result<void>(Options&)>;

struct Options {
  // Allow expired values.
  bool Expired = false;
  // Answer from local state only.
  bool Offline = false;
  // Options of particular routers.
  std::map<std::string, std::any> Other;

  // Applies `opts` in order and stops at the first failure, which it returns.
  [[nodiscard]] base::Result<void> Apply(const std::vector<Option>& opts);
  // An option that copies Expired and Offline into its target and gives it a copy of Other.
  [[nodiscard]] Option ToOption() const;
};

}  // namespace p2p::routing
