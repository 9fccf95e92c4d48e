/*
 * Holds the process-wide control plane in one slot guarded by `mu`.
 */
#include "internal/controller/control_plane.h"

#include <mutex>
#include <utility>

#include "base/sync.h"

namespace zerla::controller {
namespace {

base::Mutex mu;
// Never freed, so no static destructor releases the plane at exit; callers hold `mu`.
std::shared_ptr<ControlPlane>& Installed() {
  static auto* installed = new std::shared_ptr<ControlPlane>();
  return *installed;
}

}  // namespace

std::shared_ptr<ControlPlane> CurrentControlPlane() {
  std::lock_guard lock(mu);
  return Installed();
}

void SetCurrentControlPlane(std::shared_ptr<ControlPlane> plane) {
  std::lock_guard lock(mu);
  Installed() = std::move(plane);
}

}  // namespace zerla::controller
