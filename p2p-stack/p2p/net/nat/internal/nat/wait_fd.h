#pragma once

// The socket wait of every gateway exchange of ours. The gateway libraries know no context, so
// their sockets are waited on here, where a done context ends the wait at once: closing a node
// during discovery must not sit out a search that nobody answers.

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"

namespace p2p::internal::nat {

// Waits until `fd` is ready for `events` (true) or `until` passes on the real clock (false).
// The context's cause as soon as `ctx` is done, a failed poll as its errno.
[[nodiscard]] base::Result<bool> WaitFd(const base::Context& ctx, int fd, short events,
                                        base::Time until);

}  // namespace p2p::internal::nat
