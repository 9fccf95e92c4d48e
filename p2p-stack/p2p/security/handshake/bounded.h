#pragma once

// The frame every secure channel runs its handshake in: bounded by the caller's context, and
// guarded so that nothing thrown reaches the caller.

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "p2p-stack/core/network/security.h"

namespace p2p::handshake {

// Runs `handshake` on a task of its own until it returns or `ctx` ends. When `ctx` ends first,
// `conn` is closed so that the handshake's blocked read or write fails, the task is waited for
// and the context's error is returned. Anything `handshake` throws becomes the error
// "panic in <operation>: <what>", with the stack on standard error.
[[nodiscard]] base::Result<void> RunBounded(const base::Context& ctx, network::RawConn& conn,
                                            std::string_view operation,
                                            const std::function<base::Result<void>()>& handshake);

}  // namespace p2p::handshake
