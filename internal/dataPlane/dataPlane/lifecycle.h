#pragma once

// The data plane as a service: the process-wide current plane and the two commands that turn it
// on and off. Every caller (event socket, service toggle, API, profile switch, stop sequence,
// leave request, node management, WAN watchdog) goes through SetStatus, which holds one
// process-wide command lock for the whole command.
//
// Threading: all thread-safe. SetStatus blocks for the whole command: an enable for the plane's
// start-up, a disable until every task of the plane has ended; both block on the status-changed
// notification until its receiver has taken the previous signal.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "internal/dataPlane/forwarding/data_plane.h"

namespace zerla::dataPlane {

// The LAN policy that Disable turns off first; each part logs its own failures.
struct LanPolicyOff {
  std::function<void()> Portal;
  std::function<void(std::string_view iface)> PortForwarding;
  std::function<void()> AccessList;
};

// What the commands use besides the store.
struct LifecycleOptions {
  // Builds a new plane (NewDataPlane with the plane's seams filled).
  std::function<base::Result<std::shared_ptr<forwarding::DataPlane>>()> NewDataPlane;
  LanPolicyOff LanPolicy;
  // Told the name of each step of Disable once it is done; for tests, empty otherwise.
  std::function<void(std::string_view step)> OnDisableStep;
};

// Replaces the options of every later command; until then NewDataPlane builds planes with no
// seams filled and the LAN policy is left alone.
void SetLifecycleOptions(LifecycleOptions options);

// The live plane, or null before the first SetStatus (and after a failed creation).
[[nodiscard]] std::shared_ptr<forwarding::DataPlane> CurrentDataPlane();
// Peers of the current plane from the store; without a plane the next one loads it itself.
void ReloadPlanePeers();

// Drops the current plane, stopped or not, so that the next SetStatus starts from none (tests).
void DropCurrentDataPlane();

// "enable" starts the plane unless it runs, "disable" stops it if it runs; any other text does
// nothing. Creates a stopped plane first when none exists. `boot`: the enable is the boot start,
// which honours the stored disable_dataplane_on_boot. Returns the failure of a creation, of the
// start-up of an enable (logged as well; the plane then stays stopped) and of a disable.
[[nodiscard]] base::Result<void> SetStatus(std::string_view action, bool boot);

}  // namespace zerla::dataPlane
