#pragma once

#include <functional>

#include "base/result.h"

namespace zerla::netlink::testing {

// Runs `body` on a thread of its own in a fresh, empty network namespace and waits for it. The
// namespace belongs to that thread alone and vanishes when the thread ends, so nothing is left
// behind even when the body fails half-way. Netlink sockets opened and programs started by the
// body live in that namespace. Needs CAP_SYS_ADMIN.
[[nodiscard]] base::Result<void> RunInFreshNetns(const std::function<void()>& body);

}  // namespace zerla::netlink::testing
