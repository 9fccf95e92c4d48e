#pragma once

// The errors a QUIC connection or stream ends with (quic::qerr: transport, application, idle
// time-out, stateless reset, version negotiation) and their codes, for users of the stack that
// tell them apart or close with a code of their own.

#include "quic/internal/qerr/errors.h"
