/*
 * Keeps the process's one set of event services behind a shared pointer to const, which is swapped
 * whole under a mutex, so a caller's copy stays valid after a replacement.
 */
#include "internal/eventReceiver/services.h"

#include <mutex>
#include <utility>

#include "base/sync.h"

namespace zerla::eventReceiver {
namespace {

base::Mutex services_mu;
// Starts with an empty set, so CurrentEventServices has an object to return before the first
// SetEventServices.
std::shared_ptr<const EventServices>& Installed() {
  static auto* installed =
      new std::shared_ptr<const EventServices>(std::make_shared<const EventServices>());
  return *installed;
}

}  // namespace

void SetEventServices(EventServices services) {
  auto next = std::make_shared<const EventServices>(std::move(services));
  std::lock_guard lock(services_mu);
  Installed() = std::move(next);
}

std::shared_ptr<const EventServices> CurrentEventServices() {
  std::lock_guard lock(services_mu);
  return Installed();
}

}  // namespace zerla::eventReceiver
