#pragma once

#include <atomic>

namespace zerla::controller {

// Set after a successful inventory report to the controller, cleared after a failed one and
// after the controller asks the agent to leave. The log shipper sends only while it is set.
inline std::atomic<bool> ControllerConnected{false};

}  // namespace zerla::controller
