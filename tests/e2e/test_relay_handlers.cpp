#include "tests/e2e/test_relay_handlers.h"

namespace e2e {
namespace {

// A function-local list: static initialisers of other files may run before this file's.
std::vector<RelayHandlers>& Registry() {
  static std::vector<RelayHandlers> registry;
  return registry;
}

}  // namespace

bool RegisterRelayHandlers(RelayHandlers handlers) {
  Registry().push_back(std::move(handlers));
  return true;
}

const std::vector<RelayHandlers>& RegisteredRelayHandlers() { return Registry(); }

}  // namespace e2e
