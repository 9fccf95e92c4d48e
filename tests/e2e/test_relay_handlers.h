#pragma once

// The registration point of the relay program: a file linked into it adds stream handlers to
// the relay's host, set only when the program is started with their flag. The file registers
// them from a static initialiser:
//   const bool kRegistered = e2e::RegisterRelayHandlers({.flag = "--pairing", .install = ...});
// The program's CMake file links every tests/e2e/*_relay.cpp into it.
// Threading: registration happens before main; the program reads the list afterwards.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "p2p-stack/core/host/host.h"

namespace e2e {

struct RelayHandlers {
  std::string flag;  // as given on the command line, "--pairing"
  // Sets the handlers on the relay's host; whatever they need lives as long as the closures.
  std::function<base::Result<void>(const std::shared_ptr<p2p::host::Host>& host)> install;
};

// Always true, for the static initialiser.
bool RegisterRelayHandlers(RelayHandlers handlers);
[[nodiscard]] const std::vector<RelayHandlers>& RegisteredRelayHandlers();

}  // namespace e2e
