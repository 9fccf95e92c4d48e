#pragma once

// The control plane as the rest of the agent sees it until the controller link lands: its
// tunnel address and whether its user-space tunnel stack exists, beside the status query the
// event socket answers. The controller link installs the live object; none until then.
// Threading: thread-safe; the object guards its own state.

#include <memory>
#include <string>

#include "internal/eventReceiver/services.h"

namespace zerla::controller {

class ControlPlane : public eventReceiver::StatusSource {
 public:
  // The agent's control-plane tunnel address with prefix length; "" until configured.
  [[nodiscard]] virtual std::string AgentIP() const = 0;
  // Whether the tunnel's user-space stack exists (the control plane is initialised).
  [[nodiscard]] virtual bool HasUserspaceTunDev() const = 0;
};

// The process-wide control plane, or null.
[[nodiscard]] std::shared_ptr<ControlPlane> CurrentControlPlane();
void SetCurrentControlPlane(std::shared_ptr<ControlPlane> plane);

}  // namespace zerla::controller
